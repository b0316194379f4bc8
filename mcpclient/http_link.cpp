// A streamable HTTP MCP server, reached through curl.
#include "mcpclient/link.hpp"

namespace tw::mcpc {
namespace {

class HttpLink final : public Link {
  public:
    explicit HttpLink(const ServerSpec &spec) : spec_(spec) {}
    bool open(std::string &error) override {
        error = "streamable HTTP is not available yet";
        return false;
    }
    Wait request(const std::string &, std::int64_t, const Deadline &, JsonTree &, std::string &) override {
        return Wait::Closed;
    }
    bool notify(const std::string &) override { return false; }
    bool alive() override { return false; }
    void close() override {}

  private:
    ServerSpec spec_;
};

} // namespace

std::unique_ptr<Link> http_link(const ServerSpec &spec) { return std::make_unique<HttpLink>(spec); }

} // namespace tw::mcpc

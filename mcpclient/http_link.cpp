// A streamable HTTP MCP server: every message is one POST through curl,
// answered by a JSON body or an SSE stream that carries the reply. The
// session id the server hands out goes back with every later message, and
// a DELETE ends the session. Headers (tokens among them) reach curl through
// a private file, never its command line.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "mcpclient/link.hpp"
#include "platform/curl.hpp"
#include "platform/run.hpp"
#include "platform/json_text.hpp"
#include "platform/tempfile.hpp"

namespace tw::mcpc {
namespace {

const std::int64_t kNotifyMs = 30000; // a notification or the DELETE: the server answers at once or not at all

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The value of header name (lower case) in curl's dump of the response
// headers; the last response's when curl followed several.
std::string header_value(const std::string &dump, const std::string &name) {
    std::string value;
    std::size_t start = 0;
    while (start < dump.size()) {
        std::size_t end = dump.find('\n', start);
        std::string line = dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? dump.size() : end + 1;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos || lower(line.substr(0, colon)) != name) continue;
        value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    }
    return value;
}

// Reads SSE lines as they arrive and hands each event's data on.
class EventReader {
  public:
    // on_data returns true when it has what it waited for.
    explicit EventReader(std::function<bool(const std::string &)> on_data) : on_data_(std::move(on_data)) {}

    // False once on_data said it is done.
    bool take(std::string_view piece) {
        pending_.append(piece);
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) {
                if (!data_.empty() && on_data_(data_)) return false;
                data_.clear();
            } else if (line.rfind("data:", 0) == 0) {
                std::string_view value = std::string_view(line).substr(5);
                if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
                if (!data_.empty()) data_ += '\n';
                data_ += value;
            }
        }
        return true;
    }

  private:
    std::function<bool(const std::string &)> on_data_;
    std::string pending_;
    std::string data_;
};

class HttpLink final : public Link {
  public:
    explicit HttpLink(const ServerSetup &setup) : setup_(setup) {}
    ~HttpLink() override { close(); }

    bool open(std::string &) override {
        gone_ = false;
        session_.clear();
        version_.clear();
        return true;
    }

    Wait request(const std::string &message, std::int64_t id, const Deadline &deadline, JsonTree &reply,
                 std::string &error) override {
        bool found = false;
        // Takes one JSON-RPC message (or a batch of them) from the reply.
        auto take = [&](const std::string &text) {
            JsonTree m(mcp_parse(text.c_str()));
            if (!m) return false;
            std::vector<const mcp_json *> all;
            if (m->kind == MCP_ARRAY) for (std::size_t i = 0; i < m->count; ++i) all.push_back(m->elements[i]);
            else all.push_back(m.get());
            for (const mcp_json *one : all) {
                if (message_id(one) == id && !mcp_arg(one, "method")) {
                    reply = JsonTree(mcp_parse(json_text(one).c_str()));
                    found = true;
                } else if (on_other) {
                    on_other(one);
                }
            }
            return found;
        };
        Exchange ex = post(message, deadline, take);
        if (ex.end == DrainEnd::Cancelled) return Wait::Cancelled;
        if (ex.end == DrainEnd::WallClock) return Wait::Timeout;
        if (found) return Wait::Reply;
        if (!ex.error.empty()) {
            error = ex.error;
            return Wait::Closed;
        }
        // A plain JSON reply arrives whole.
        if (take(ex.body)) return Wait::Reply;
        error = "sent no reply to the request";
        return Wait::Failed;
    }

    bool notify(const std::string &message) override {
        Exchange ex = post(message, {kNotifyMs, {}}, [](const std::string &) { return true; });
        return ex.error.empty();
    }

    void agreed_version(const std::string &version) override { version_ = version; }

    bool alive() override { return !gone_; }

    void close() override {
        if (session_.empty()) return;
        // Ending the session frees the server's state for it; a server
        // that does not allow it answers 405, which changes nothing here.
        TempFile headers;
        if (!write_headers(headers)) return;
        CurlTransfer t;
        t.seconds = kNotifyMs / 1000;
        t.url = setup_.url;
        t.url_on_stdin = true;
        SpawnOptions o = curl_options(t);
        o.argv.insert(o.argv.begin() + 1, {"-X", "DELETE", "-H", "@" + headers.path(), "-o", "/dev/null"});
        o.stderr_mode = ChildStderr::Null;
        run_to_end(o, {}, [](std::string_view) { return true; });
        session_.clear();
    }

  private:
    struct Exchange {
        DrainEnd end = DrainEnd::Eof;
        std::string body;
        std::string error; // the transfer or the status failed
    };

    bool write_headers(TempFile &file) {
        std::string text = "Accept: application/json, text/event-stream\n";
        for (const auto &h : setup_.headers) text += h + "\n";
        if (!session_.empty()) text += "Mcp-Session-Id: " + session_ + "\n";
        if (!version_.empty()) text += "MCP-Protocol-Version: " + version_ + "\n";
        return file.create("tarnwick-mcp-") && file.write(text);
    }

    Exchange post(const std::string &message, const Deadline &deadline,
                  const std::function<bool(const std::string &)> &on_message) {
        Exchange ex;
        TempFile body, headers, dump, errors;
        if (!body.create("tarnwick-mcp-") || !body.write(message) || !write_headers(headers) ||
            !dump.create("tarnwick-mcp-") || !errors.create("tarnwick-mcp-")) {
            ex.error = "cannot write a temporary file";
            return ex;
        }
        CurlTransfer t;
        t.seconds = deadline.ms > 0 ? std::max<std::int64_t>(1, (deadline.ms + 999) / 1000 + 1) : 3600;
        t.stream = true;
        t.body = "@" + body.path();
        t.header_file = headers.path();
        t.error_file = errors.path();
        t.status_line = true;
        t.url = setup_.url;
        t.url_on_stdin = true;
        SpawnOptions o = curl_options(t);
        o.argv.insert(o.argv.begin() + 1, {"-D", dump.path()});
        RunLimits limits;
        limits.wall_ms = deadline.ms;
        limits.cancelled = deadline.cancelled;
        limits.cap.then = OutputCap::Then::Kill;
        bool sse = false, decided = false;
        EventReader events(on_message);
        RunResult r = run_to_end(o, limits, [&](std::string_view piece) {
            ex.body.append(piece);
            if (!decided) {
                std::size_t first = ex.body.find_first_not_of(" \t\r\n");
                if (first == std::string::npos) return true;
                decided = true;
                sse = ex.body[first] != '{' && ex.body[first] != '[';
                if (sse) return events.take(ex.body);
                return true;
            }
            return !sse || events.take(piece);
        });
        ex.end = r.end;
        std::string headers_seen = read_all(dump.path());
        if (std::string id = header_value(headers_seen, "mcp-session-id"); !id.empty()) session_ = id;
        if (r.end != DrainEnd::Eof) return ex; // stopped on purpose: a reply, a limit or a cancel
        std::size_t nl = ex.body.rfind('\n');
        std::string status = nl == std::string::npos ? ex.body : ex.body.substr(nl + 1);
        ex.body.resize(nl == std::string::npos ? 0 : nl);
        if (r.runner_failed() || r.exit_code() != 0) {
            std::string said = read_all(errors.path());
            while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
            ex.error = said.empty() ? "curl ended with status " + std::to_string(r.exit_code()) : said;
            gone_ = true;
        } else if (status.empty() || status[0] != '2') {
            ex.error = "HTTP " + status + (ex.body.empty() ? "" : ": " + ex.body.substr(0, 200));
            // A session the server no longer knows is gone for good.
            if (status == "404" && !session_.empty()) gone_ = true;
        }
        return ex;
    }

    ServerSetup setup_;
    std::string session_;
    std::string version_;
    bool gone_ = false;
};

} // namespace

std::unique_ptr<Link> http_link(const ServerSetup &setup) { return std::make_unique<HttpLink>(setup); }

} // namespace tw::mcpc

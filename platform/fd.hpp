// A file descriptor owned by exactly one object: closed in the destructor.
#pragma once

#include <utility>

namespace tw {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the current descriptor (if any) and takes ownership of fd.
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

// Writes every byte, repeating after EINTR and short writes. False on any
// other failure or a write of 0 bytes.
bool write_all(int fd, const void *data, std::size_t n) noexcept;

} // namespace tw

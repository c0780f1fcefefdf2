// Small platform layer shared by the companion programs: descriptor
// ownership, the EINTR loop, strict numbers and the roots below which device
// and system files are looked up.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ardhelpers {

// A failure the program reports as one "error: " line.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Retries a system call while it is interrupted by a signal.
template <typename Call>
auto retryEintr(Call call)
{
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

// Move-only owner of one file descriptor; closes it when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release();

private:
    int m_fd = -1;
};

// Opens with O_CLOEXEC added; the result is invalid on failure (errno set).
Fd openFile(const std::string& path, int flags);

// Roots of the platform files: ARDENTIS_DEV_ROOT (default /dev) and
// ARDENTIS_PROC_ROOT (default /proc), trailing "/" removed. They are read with secure_getenv:
// a set-user-id run ignores them, so a caller cannot point a privileged
// helper at files of his own.
std::string devRoot();
std::string procRoot();
// True when ARDENTIS_DEV_ROOT is set and honoured (the drive lab).
bool labDevRoot();

// True when the program runs with rights its caller does not have.
bool privilegedRun();

// Reads at most `limit` bytes of a (small, text) file.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit = 4096);

// Strict decimal number: digits only, no sign, no blanks, at most `max`.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max);

// The text after "key=" when `arg` starts with it.
std::optional<std::string_view> valueOf(std::string_view arg, std::string_view key);

// strerror of an errno value.
std::string errorText(int error);

} // namespace ardhelpers

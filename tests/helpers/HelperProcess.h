// Test support: temporary folders, files, and running a program without a
// shell, its standard output and error captured as lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace helpertest {

// A fresh folder below the system's temporary folder, removed with all its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

struct Result {
    int exitCode = -1;  // the exit status, or -1 when ended by a signal
    int signal = 0;     // the signal that ended it
    std::vector<std::string> lines;

    std::string text() const;
    // Lines beginning with `prefix`.
    std::vector<std::string> linesStarting(const std::string& prefix) const;
    bool has(const std::string& fragment) const;
};

struct Options {
    std::vector<std::string> env;   // "NAME=value" added to (or replacing in) ours
    std::optional<uid_t> asUser;    // run with this user and group id (tests run as root)
    std::chrono::seconds timeout{60};
};

// Runs argv[0] with the arguments and waits for it; kills it at the time-out.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// A started program whose output is read as it comes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const Options& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    // The next line, or nothing at the end of output or after `wait`.
    std::optional<std::string> readLine(std::chrono::milliseconds wait);
    // Waits for the end and reads the rest of the output.
    Result finish(std::chrono::milliseconds wait);

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_pending;
    std::vector<std::string> m_lines;
    bool m_eof = false;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// Writes `content` into `path` at byte `offset`, extending the file as needed.
void writeAt(const std::string& path, std::uint64_t offset, const std::string& content);
// Deterministic bytes that no other file of a test repeats.
std::string patternBytes(std::size_t size, unsigned seed);

} // namespace helpertest

// Files for tests: write what a test needs (folders above it made on the
// way), read back what the code under test left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Writes text to path (replacing it), making missing folders above it, and
// gives it mode. Throws std::runtime_error naming path when it fails.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644);
// A shell-script stand-in for an external program ("#!/bin/sh" and body).
void writeScript(const std::string& path, const std::string& body);
// Writes text into path at byte offset, extending the file as needed.
void writeAt(const std::string& path, std::uint64_t offset, const std::string& text);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFileIf(const std::string& path);
// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// True when path names something (a link: what it points to).
bool exists(const std::string& path);
// The size of path (a link itself, not what it names); -1 when missing.
long long fileSize(const std::string& path);
// Every folder above path (not path itself), mode 0755.
void makeParents(const std::string& path);
// text split at "\n" (a last line without one included).
std::vector<std::string> linesOf(const std::string& text);

}  // namespace testsupport

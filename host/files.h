// Files the machine and the front end keep on the host: read only as regular files of a
// bounded size, and replaced whole or not at all.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace wqn::files {

// Reads a regular file of at most maxBytes. The file is opened without blocking, so a FIFO
// or a device is refused rather than waited on. Throws std::runtime_error with a one-line
// message ("PATH is not a regular file", "PATH is larger than N bytes", "cannot read PATH:
// reason").
std::string readRegular(const std::filesystem::path& path, size_t maxBytes);

// The file a write to `path` lands in: `path` itself, or the file a symbolic link (a chain
// of them) leads to, existing or not. Throws std::runtime_error "PATH is not a regular file"
// when that file exists and is something else (a directory, FIFO, device or socket).
std::filesystem::path writeTarget(const std::filesystem::path& path);

enum class Sync { None, Durable };

// Replaces the file at writeTarget(path) with `content`: a temporary file in the same
// directory takes the whole content, every write checked, then is renamed over the old
// one, so a reader sees the old file or the new one and never a part. Durable also flushes
// the file and its directory to the disk before and after the rename, so that a crash or
// power loss leaves one of the two whole. On failure the old file is left as it was, the
// temporary file is removed and std::runtime_error says "cannot write PATH: reason".
void replace(const std::filesystem::path& path, std::string_view content, Sync sync);

} // namespace wqn::files

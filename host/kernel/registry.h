// The machine's registry: keys named by backslash paths below HKEY_LOCAL_MACHINE (for
// example "Enum\USB\VID_6A2F&PID_4410\1" for a device node's hardware key), each holding
// typed values. Names compare case-insensitively, as on the platform. The store can be
// saved to a JSON file and loaded from it, so that values survive a restart of the machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wqn::kernel {

struct RegistryValue {
    uint32_t type = 0;            // REG_SZ, REG_DWORD, REG_BINARY, ...
    std::vector<uint8_t> data;    // raw bytes as stored (REG_SZ: the terminated text)
};

class Registry {
public:
    struct Less {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using Values = std::map<std::string, RegistryValue, Less>;

    // Values of a key; the key is created if missing.
    Values& key(std::string_view path);
    const Values* findKey(std::string_view path) const;
    void deleteKey(std::string_view path);  // and its subkeys
    std::vector<std::string> keys() const;

    void set(std::string_view path, std::string_view name, RegistryValue v);
    // REG_SZ stores the text with one terminating NUL (in the 8-bit code page, as the
    // Windows 9x registry does); REG_DWORD four little-endian bytes.
    void setString(std::string_view path, std::string_view name, std::string_view text);
    void setDword(std::string_view path, std::string_view name, uint32_t v);
    void setBinary(std::string_view path, std::string_view name, std::span<const uint8_t> bytes);
    const RegistryValue* get(std::string_view path, std::string_view name) const;
    std::optional<std::string> getString(std::string_view path, std::string_view name) const;
    std::optional<uint32_t> getDword(std::string_view path, std::string_view name) const;
    bool erase(std::string_view path, std::string_view name);

    // Whole-store persistence. load() replaces the contents; it throws std::runtime_error
    // on a file it cannot read or parse, and on anything but a regular file of at most
    // kMaxFileBytes. save() replaces the file whole or, on failure (it throws), not at all.
    static constexpr size_t kMaxFileBytes = 16u << 20;
    void save(const std::filesystem::path& file) const;
    void load(const std::filesystem::path& file);
    std::string toJson() const;
    void fromJson(std::string_view json);

private:
    std::map<std::string, Values, Less> keys_;
};

} // namespace wqn::kernel

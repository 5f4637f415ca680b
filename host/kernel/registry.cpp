/*
 * Keeps registry keys in one flat sorted map from full path to values, with no tree of parents and
 * children. Callers' paths are trimmed of outer backslashes before they reach the map, and its
 * comparator ignores case, so different spellings meet at one entry. The typed setters encode to
 * raw bytes and go through set(), while the typed getters decode what get() finds. Persistence
 * passes through JSON text, and loading swaps in a complete new map.
 */
#include "host/kernel/registry.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "host/files.h"

namespace wqn::kernel {

namespace {
// Strips outer backslashes only: "\Enum\USB\" becomes "Enum\USB". Inner separators and letter case
// stay as given.
std::string normal(std::string_view path)
{
    std::string p(path);
    while (!p.empty() && p.front() == '\\') p.erase(p.begin());
    while (!p.empty() && p.back() == '\\') p.pop_back();
    return p;
}
// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
} // namespace

bool Registry::Less::operator()(const std::string& a, const std::string& b) const
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

// The reference survives insertion of other keys, but not deleteKey() on this one or a fromJson()
// that succeeds.
Registry::Values& Registry::key(std::string_view path) { return keys_[normal(path)]; }

const Registry::Values* Registry::findKey(std::string_view path) const
{
    auto it = keys_.find(normal(path));
    return it == keys_.end() ? nullptr : &it->second;
}

void Registry::deleteKey(std::string_view path)
{
    std::string p = normal(path);
    std::string prefix = p + "\\";
    for (auto it = keys_.begin(); it != keys_.end();) {
        const std::string& k = it->first;
        bool sub = k.size() > prefix.size() && !Less{}(k.substr(0, prefix.size()), prefix) &&
                   !Less{}(prefix, k.substr(0, prefix.size()));
        bool same = !Less{}(k, p) && !Less{}(p, k);
        it = (same || sub) ? keys_.erase(it) : std::next(it);
    }
}

std::vector<std::string> Registry::keys() const
{
    std::vector<std::string> out;
    for (auto& [k, v] : keys_) out.push_back(k);
    return out;
}

// Overwrites type and data of an existing value, but the name keeps the spelling it was first
// stored with.
void Registry::set(std::string_view path, std::string_view name, RegistryValue v) { key(path)[std::string(name)] = std::move(v); }

void Registry::setString(std::string_view path, std::string_view name, std::string_view text)
{
    RegistryValue v{1, std::vector<uint8_t>(text.begin(), text.end())};
    v.data.push_back(0);
    set(path, name, std::move(v));
}

void Registry::setDword(std::string_view path, std::string_view name, uint32_t x)
{
    set(path, name, RegistryValue{4, {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)}});
}

void Registry::setBinary(std::string_view path, std::string_view name, std::span<const uint8_t> bytes)
{
    set(path, name, RegistryValue{3, std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

const RegistryValue* Registry::get(std::string_view path, std::string_view name) const
{
    const Values* k = findKey(path);
    if (!k) return nullptr;
    auto it = k->find(std::string(name));
    return it == k->end() ? nullptr : &it->second;
}

std::optional<std::string> Registry::getString(std::string_view path, std::string_view name) const
{
    const RegistryValue* v = get(path, name);
    if (!v || (v->type != 1 && v->type != 2)) return std::nullopt;
    std::string s(v->data.begin(), v->data.end());
    // Cuts at the first NUL, so bytes 41 42 00 give "AB"; data without a NUL is returned whole.
    if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
    return s;
}

std::optional<uint32_t> Registry::getDword(std::string_view path, std::string_view name) const
{
    const RegistryValue* v = get(path, name);
    // The type is not checked: any value of at least four bytes is read, and bytes past the fourth
    // are ignored.
    if (!v || v->data.size() < 4) return std::nullopt;
    return uint32_t(v->data[0]) | uint32_t(v->data[1]) << 8 | uint32_t(v->data[2]) << 16 | uint32_t(v->data[3]) << 24;
}

bool Registry::erase(std::string_view path, std::string_view name)
{
    auto it = keys_.find(normal(path));
    // Removes just the value; a key left without values remains in the map.
    return it != keys_.end() && it->second.erase(std::string(name)) != 0;
}

std::string Registry::toJson() const
{
    nlohmann::json j = nlohmann::json::object();
    for (auto& [k, values] : keys_) {
        nlohmann::json jk = nlohmann::json::object();
        for (auto& [name, v] : values) jk[name] = {{"type", v.type}, {"data", v.data}};
        j[k] = jk;
    }
    return j.dump(2);
}

namespace {
// A value's type and bytes as the file has them: unsigned integers in range, nothing else (a
// float or an out-of-range number was converted with undefined behaviour, -1 became 255).
uint32_t TypeOf(const nlohmann::json& j)
{
    if (!j.is_number_unsigned() || j.get<uint64_t>() > UINT32_MAX) throw std::runtime_error("a value type is not a 32-bit unsigned number");
    return j.get<uint32_t>();
}
std::vector<uint8_t> BytesOf(const nlohmann::json& j)
{
    if (!j.is_array()) throw std::runtime_error("value data is not an array of bytes");
    std::vector<uint8_t> out;
    out.reserve(j.size());
    for (const auto& b : j) {
        if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) throw std::runtime_error("value data holds something other than a byte");
        out.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
    }
    return out;
}
}  // namespace

void Registry::fromJson(std::string_view text)
{
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // The JSON library's exceptions do not derive from std::runtime_error, the one type load()
        // catches to add the file name.
        throw std::runtime_error(e.what());
    }
    if (!j.is_object()) throw std::runtime_error("not an object of registry keys");
    // Filled apart from keys_, so an exception halfway leaves the current contents untouched.
    std::map<std::string, Values, Less> loaded;
    try {
        for (auto& [k, jk] : j.items()) {
            // Creates the key even when it holds no values, so empty keys survive a save and load.
            // Keys that differ only in case or outer backslashes merge here.
            Values& values = loaded[normal(k)];
            for (auto& [name, jv] : jk.items())
                values[name] = RegistryValue{TypeOf(jv.at("type")), BytesOf(jv.at("data"))};
        }
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(e.what());
    }
    keys_ = std::move(loaded);
}

void Registry::save(const std::filesystem::path& file) const
{
    // Serialised whole before the file is touched; the old file stays until the new one is
    // on the disk.
    files::replace(file, toJson() + '\n', files::Sync::Durable);
}

void Registry::load(const std::filesystem::path& file)
{
    const std::string text = files::readRegular(file, kMaxFileBytes);
    try {
        fromJson(text);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("registry file " + file.string() + ": " + e.what());
    }
}

} // namespace wqn::kernel

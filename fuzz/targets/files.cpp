// The front end's file parsers: the scenario parser (each input runs as a scenario on a
// fresh machine) and the registry file loader.
#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "device/converter.h"
#include "front/scenario.h"
#include "fuzz/bench.h"
#include "host/usb/bus.h"
#include "host/kernel/registry.h"

namespace wqn::fuzz {

using namespace wqn::front;

int ScenarioParser(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::ostringstream log;
    ScenarioResult r = runScenarioText(text, log);
    if (!r.teardown.empty()) Finding("the scenario leaked or broke a rule:\n" + log.str());
    return 0;
}

int RegistryLoader(const uint8_t* data, size_t size)
{
    // The store must take any text, refusing it whole or loading it; what it loaded saves
    // and loads back the same. Then a machine boots on it and a converter is plugged in:
    // the driver and the enumerator read what the file says of ports and devices.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kernel::Registry registry;
    try {
        registry.fromJson(text);
    } catch (const std::runtime_error&) {
        return 0;  // refused whole: the way a bad file must end
    }
    const std::string saved = registry.toJson();
    kernel::Registry reloaded;
    try {
        reloaded.fromJson(saved);
    } catch (const std::runtime_error& e) {
        Finding(std::string("a registry saved from a loaded one does not load: ") + e.what());
    }
    if (reloaded.toJson() != saved) Finding("a registry saved and loaded again differs");

    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("wqn-fuzz-registry-" + std::to_string(getpid()) + ".json");
    registry.save(file);
    {
        Bench bench(true, file);
        auto converter = std::make_shared<device::Converter>();
        auto plugged = bench.plug(converter);
        if (!plugged.name.empty()) {
            auto port = bench.call([&] { return bench.vcomm().OpenComm(plugged.name); });
            if (port) bench.call([&] {
                port->SetupComm(4096, 0);
                port->CloseComm();
            });
        }
        if (plugged.port) bench.bus().unplug(*plugged.port);
        bench.runFor(50 * kernel::kMs);
        bench.finish("machine booted on a loaded registry");
    }
    std::filesystem::remove(file);
    return 0;
}

}  // namespace wqn::fuzz

// The WhatsApp bridge's output as the client reads it: cut into lines, each one handled as an
// answer or an event, with callbacks registered as the adapter registers them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "channels/whatsapp_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kavrel::BridgeClient client({"node", "bridge.mjs"}, {}, "whatsapp.db", "Kavrel");
    client.on_qr([](kavrel::WhatsAppClient&, const kavrel::QrData&) {});
    kavrel::BridgeLines lines(
        [&client](const std::string& line) { return client.handle_line(line); });
    lines.feed(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)client.own_account();
    return 0;
}

// The camera record as the detection process reads it frame after frame: its zones and counting
// lines (the zone gate) and its rule sets with their conditions and schedules (the rule engine),
// with the object records the conditions name. Input: the camera record's JSON text, NUL, the
// object record's, NUL, then detections of six bytes each (track, class, x1, y1, x2, y2 in
// steps of 8 pixels), four to a frame, at a fixed time one second apart.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "backend/http.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/record.hpp"
#include "rules/rule.hpp"
#include "spatial/zonegate.hpp"

namespace {

using tavik::Record;

// Wednesday 2026-06-17 12:00:00 UTC, then a second per frame.
class FixedClock final : public tavik::Clock {
public:
    std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::time_point(now_); }
    std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::time_point(now_); }
    void advance() { now_ += std::chrono::seconds(1); }

private:
    std::chrono::seconds now_{1781697600};
};

Record reply(std::string_view body) { return tavik::http::Reply{200, {}, std::string(body)}.json(); }

std::string_view next_part(std::string_view& rest) {
    const auto end = rest.find('\0');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view camera_text = next_part(rest);
    const std::string_view object_text = next_part(rest);
    try {
        auto camera = std::make_shared<const Record>(reply(camera_text));
        const Record object = reply(object_text);
        FixedClock clock;
        tavik::RuleEngineState state;
        tavik::ZoneGate gate(camera, [&clock] { return clock.steady(); });
        tavik::RuleEngine engine([&object](const Record&) { return object; }, camera, state, clock);
        constexpr std::size_t kPerFrame = 4 * 6;
        do {
            std::vector<Record> records;
            const std::string_view frame = rest.substr(0, kPerFrame);
            for (std::size_t i = 0; i + 6 <= frame.size(); i += 6) {
                const auto b = [&](std::size_t k) { return static_cast<unsigned char>(frame[i + k]); };
                Record r = Record::object();
                r["track_id"] = std::to_string(b(0) % 8);
                r["confidence"] = 0.9;
                r["object_id"] = b(1) % 4;
                r["object_name"] = "person";
                r["weight_id"] = "weight-demo";
                r["x1"] = b(2) * 8;
                r["y1"] = b(3) * 8;
                r["x2"] = b(2) * 8 + b(4) * 8;
                r["y2"] = b(3) * 8 + b(5) * 8;
                records.push_back(std::move(r));
            }
            const auto filtered = gate.filter(records);
            (void)engine.check_rules(filtered);
            clock.advance();
            rest.remove_prefix(frame.size());
        } while (!rest.empty());
    } catch (const tavik::Error&) {
        // Malformed configuration throws, as the rule engine and the gate say.
    }
    return 0;
}

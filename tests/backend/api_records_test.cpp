// Record fetches, the object cache, the instance registration and the report bodies, byte for
// byte as the backend receives them.
#include <gtest/gtest.h>

#include "backend/api.hpp"
#include "backend/cpuinfo.hpp"
#include "backend/guid.hpp"
#include "tests/backend/api_fixture.hpp"

namespace tavik {
namespace {

using testing::ApiTest;
using testing::body_of;
using testing::header_of;
using testing::request_lines;

// 2024-05-01 10:00:00 UTC, without and with a fraction of a second.
const std::string kWhole = text::datetime_text({1714557600LL * 1000000, 0});
// The number counts microseconds, so the added 123456 renders as 2024-05-01 10:00:00.123456+00:00.
// The report bodies below carry exactly that text, percent-encoded.
const std::string kFraction = text::datetime_text({1714557600LL * 1000000 + 123456, 0});

Record event_data() {
    return Record::parse(R"({"predictions": [{"track_id": 4, "confidence": 0.875, "object_name": "café",
                             "box": [1.0, 2.5, 1e-05, 1e16], "extra": null, "ok": true}],
                             "image": {"w": 640}, "image_preview": {"w": 400},
                             "description": "Person 😀 seen & gone"})");
}

// Sends six reports and compares them by position with a table of request lines and bodies. Since
// signed_in() clears the request record after the sign-in, index 0 is the first report. Adding or
// moving a call here means changing the table in the same way.
TEST_F(ApiTest, ReportBodiesAreExactForms) {
    API api = signed_in();
    // The table spells this text out by hand, so a changed date format stops the test here instead
    // of showing up as several long body mismatches.
    ASSERT_EQ(kWhole, "2024-05-01 10:00:00+00:00");

    api.register_event("org-1", 3, "cam-1", "org-1/cam-1/2024/frame 1.jpg", "org-1/cam-1/thumb.jpg", event_data(),
                       kWhole);
    api.register_violation("org-1", 3, "cam-1", "a.jpg", "b.jpg", "org-1/clip.mp4",
                           Record::parse(R"({"predictions": [], "description": "x"})"), kFraction);
    // A null clip address leaves the footage_preview field out of the body altogether, whereas the
    // call before it sends the field between the preview address and the status.
    api.register_violation("org-1", 3, "cam-1", "a.jpg", "b.jpg", nullptr,
                           Record::parse(R"({"predictions": [], "description": "x"})"), kFraction);
    // The record holds more than is sent: rule_set_id, rule_index and rule_name are missing from
    // the expected body. The order is the client's own as well, with weight_id ahead of
    // object_count although the record lists it later.
    Record counted = Record::parse(R"({"object_count": 2, "object_id": 0, "object_name": "person",
        "weight_id": "weight-1", "direction": "in", "rule_set_id": "rs-1", "rule_index": 0, "rule_name": "Door"})");
    counted["captured_at"] = kWhole;
    api.register_object_count("org-1", 3, "cam-1", counted);
    // Number kinds survive the form encoding: the float 45.0 is sent as 45.0 and the integer 0 as
    // 0.
    api.send_available_resource(Record{{"memory", 45.0}, {"gpu_memory", 0}, {"time", kFraction}});
    api.send_available_resource(Record{{"memory", 37.25}, {"gpu_memory", 12.5}, {"time", kWhole}});

    const std::string instance = GUID::get_instance().id();
    // Bodies use form encoding, where a space becomes +, a slash %2F and a literal plus %2B. That
    // is why the +00:00 of a time reads %2B00%3A00.
    const std::pair<std::string, std::string> expected[] = {
        {"POST /event-logs",
         "camera_id=cam-1&location_id=3&organization_id=org-1&snapshot_url=org-1%2Fcam-1%2F2024%2Fframe+1.jpg"
         "&preview_snapshot_url=org-1%2Fcam-1%2Fthumb.jpg&status=1&_data=%7B%22predictions%22%3A+%5B%7B%22track_id"
         "%22%3A+4%2C+%22confidence%22%3A+0.875%2C+%22object_name%22%3A+%22caf%5Cu00e9%22%2C+%22box%22%3A+%5B1.0%2C"
         "+2.5%2C+1e-05%2C+1e%2B16%5D%2C+%22extra%22%3A+null%2C+%22ok%22%3A+true%7D%5D%2C+%22image%22%3A+%7B%22w%22"
         "%3A+640%7D%2C+%22image_preview%22%3A+%7B%22w%22%3A+400%7D%2C+%22description%22%3A+%22Person+%5Cud83d%5Cude00"
         "+seen+%26+gone%22%7D&captured_at=2024-05-01+10%3A00%3A00%2B00%3A00"},
        {"POST /violation-logs",
         "camera_id=cam-1&location_id=3&organization_id=org-1&snapshot_url=a.jpg&preview_snapshot_url=b.jpg"
         "&footage_preview=org-1%2Fclip.mp4&status=1&_data=%7B%22predictions%22%3A+%5B%5D%2C+%22description%22%3A+"
         "%22x%22%7D&captured_at=2024-05-01+10%3A00%3A00.123456%2B00%3A00"},
        {"POST /violation-logs",
         "camera_id=cam-1&location_id=3&organization_id=org-1&snapshot_url=a.jpg&preview_snapshot_url=b.jpg"
         "&status=1&_data=%7B%22predictions%22%3A+%5B%5D%2C+%22description%22%3A+"
         "%22x%22%7D&captured_at=2024-05-01+10%3A00%3A00.123456%2B00%3A00"},
        {"POST /object-count-logs",
         "camera_id=cam-1&location_id=3&organization_id=org-1&weight_id=weight-1&object_count=2&object_id=0"
         "&object_name=person&direction=in&captured_at=2024-05-01+10%3A00%3A00%2B00%3A00&status=1"},
        {"POST /resources/" + text::quote(instance, ""),
         "memory=45.0&gpu_memory=0&time=2024-05-01+10%3A00%3A00.123456%2B00%3A00"},
        {"POST /resources/" + text::quote(instance, ""), "memory=37.25&gpu_memory=12.5&time=2024-05-01+10%3A00%3A00%2B00%3A00"},
    };
    const Record seen = backend.requests();
    // A fatal check, because the loop indexes the table by the number of requests seen and would
    // run past its end if there were more.
    ASSERT_EQ(seen.size(), std::size(expected));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].at("method").get<std::string>() + " " + seen[i].at("target").get<std::string>(),
                  expected[i].first);
        EXPECT_EQ(body_of(seen[i]), expected[i].second) << expected[i].first;
        EXPECT_EQ(header_of(seen[i], "Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(header_of(seen[i], "Authorization"), "Bearer T1");
    }
}

// A missing key and a null value are treated differently: the first is an error raised before
// anything is sent, the second only drops the field from the form.
TEST_F(ApiTest, ObjectCountNeedsItsKeysAndLeavesOutNulls) {
    API api = signed_in();
    Record data = Record::parse(R"({"object_count": 1, "object_id": 2, "object_name": "car", "weight_id": 9,
                                    "captured_at": "2024-05-01 10:00:00+00:00"})");
    try {
        api.register_object_count("org-1", "loc-1", "cam-1", data);
        ADD_FAILURE() << "no error";
    } catch (const LookupError& e) {
        // The message has to name the absent key, so a caller can tell which part of the count was
        // incomplete.
        EXPECT_NE(std::string(e.what()).find("direction"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(backend.requests().empty());

    // With the key present but null the lookup succeeds, and the body goes straight from
    // object_name to captured_at.
    data["direction"] = nullptr;
    api.register_object_count("org-1", "loc-1", "cam-1", data);
    EXPECT_EQ(body_of(backend.requests().at(0)),
              "camera_id=cam-1&location_id=loc-1&organization_id=org-1&weight_id=9&object_count=1&object_id=2"
              "&object_name=car&captured_at=2024-05-01+10%3A00%3A00%2B00%3A00&status=1");
}

// Each of the three report calls turns an error status into BackendRefused, shown with 500, 422
// and 403. The heartbeat ignores a 500, so a caller learns nothing from it about a refusal.
TEST_F(ApiTest, RefusedReportsAndUnwritableDataAreErrors) {
    API api = signed_in();
    const Record data = Record::parse(R"({"predictions": [], "description": ""})");
    backend.script("POST /event-logs", R"({"status": 500, "json": {"message": "down"}})"_json);
    try {
        api.register_event("org-1", "loc-1", "cam-1", "a", "b", data, kWhole);
        ADD_FAILURE() << "no error";
    } catch (const BackendRefused& e) {
        EXPECT_EQ(e.status, 500);
        EXPECT_STREQ(e.what(), "event log refused: HTTP 500");
    }
    backend.script("POST /violation-logs", R"({"status": 422, "json": {}})"_json);
    EXPECT_THROW(api.register_violation("org-1", "loc-1", "cam-1", "a", "b", nullptr, data, kWhole), BackendRefused);
    backend.script("POST /object-count-logs", R"({"status": 403, "json": {}})"_json);
    EXPECT_THROW(api.register_object_count("org-1", "loc-1", "cam-1",
                                           Record{{"weight_id", 1}, {"object_count", 1}, {"object_id", 1},
                                                  {"object_name", "a"}, {"direction", "out"}, {"captured_at", kWhole}}),
                 BackendRefused);
    // The heartbeat and the resource post keep dropping their replies.
    backend.script("POST /cameras/ping/{id}", R"({"status": 500, "json": {}})"_json);
    EXPECT_NO_THROW(api.ping_camera_processing("cam-1"));

    // Clearing the record first lets the emptiness check below show that the report with NaN
    // failed before any request went out. JSON has no form for NaN, hence a ValueError and not a
    // refusal.
    backend.reset();
    Record nan = data;
    nan["confidence"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(api.register_event("org-1", "loc-1", "cam-1", "a", "b", nan, kWhole), ValueError);
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ApiTest, AHeartbeatItsSenderGivesUpEndsAtOnce) {
    // The heartbeat route hangs far past the request time-out; giving up ends the call.
    API api = signed_in();
    backend.script("POST /cameras/ping/{id}", R"({"delay_ms": 100000})"_json);
    std::atomic<bool> give_up{false};
    // Waits until the backend has received the heartbeat before raising the flag, so the call is
    // given up while its reply is pending and not before it starts.
    std::thread stopper([&] {
        backend.wait_for("POST /cameras/ping/{id}", 1, std::chrono::seconds(60));
        give_up = true;
    });
    const auto began = std::chrono::steady_clock::now();
    // The callback is what the client consults to learn that the sender has given up. The flag is
    // atomic because the other thread sets it while this call is running.
    EXPECT_THROW(api.ping_camera_processing("cam-1", [&] { return give_up.load(); }), HttpError);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(25)) << "it waited for the reply";
}

// An identifier must stay one path segment whatever it contains. Unescaped, the ? in "a/b c?x#y"
// would start a query and the # a fragment; escaped it travels as a%2Fb%20c%3Fx%23y. Paths write a
// space as %20, unlike the + of form bodies.
TEST_F(ApiTest, FetchAddressesAndIdentifiersAsOneSegment) {
    API api = signed_in();
    EXPECT_EQ(api.logged_user().at("id"), "user-1");
    EXPECT_EQ(api.get_weights().at(0).at("id"), "weight-1");
    EXPECT_EQ(api.get_cameras().at(0).at("id"), "cam-1");
    EXPECT_EQ(api.get_camera("cam-1").at("name"), "Test camera");
    // A camera that is not found does not throw: the caller gets the backend's error document and
    // has to look at its content.
    EXPECT_EQ(api.get_camera("a/b c?x#y").at("message"), "camera not found");
    api.get_camera(42);
    api.ping_camera_processing("cam 1/2");
    const std::string instance = text::quote(GUID::get_instance().id(), "");
    EXPECT_EQ(request_lines(backend.requests()),
              (std::vector<std::string>{"GET /user", "GET /organizations/weights",
                                        "GET /cameras?instance_id=" + instance + "&sort=-_id&per_page=-1",
                                        "GET /cameras/cam-1", "GET /cameras/a%2Fb%20c%3Fx%23y", "GET /cameras/42",
                                        "POST /cameras/ping/cam%201%2F2"}));
    const Record ping = backend.requests({"POST /cameras/ping/{id}"}).at(0);
    // The heartbeat is a POST without a body, so it announces a length of 0 and no content type.
    EXPECT_EQ(ping.at("size"), 0);
    EXPECT_EQ(header_of(ping, "Content-Length"), "0");
    EXPECT_EQ(header_of(ping, "Content-Type"), std::nullopt);
}

TEST_F(ApiTest, ObjectCacheKeepsGoodRepliesAndHoldsRefusalsBriefly) {
    auto now = std::chrono::steady_clock::time_point{};
    ApiOptions options = testing::quick_options();
    // The client reads time through this callback, which refers to the local variable. Advancing
    // that variable therefore ages the cache without any real waiting.
    options.now = [&] { return now; };
    API api = signed_in(options);
    // Counts the object fetches that reached the backend; an answer from the cache leaves the
    // number unchanged.
    const auto gets = [&] { return backend.requests({"GET /objects/{id}"}).size(); };

    EXPECT_EQ(api.get_object("obj-person").at("class_name"), "person");
    EXPECT_EQ(api.get_object("obj-person").at("class_name"), "person");
    EXPECT_EQ(gets(), 1u);
    now += std::chrono::hours(24);
    api.get_object("obj-person");
    EXPECT_EQ(gets(), 1u);  // a 2xx reply stays for good

    // The text "5" and the number 5 are two entries of one address.
    backend.script("GET /objects/5", R"({"status": 200, "json": {"label": "five"}, "times": 2})"_json);
    // The text key and the number key cost one fetch each and the third call is a cache hit, so
    // the count goes from 1 to 3. The scripted reply is given twice to cover both.
    api.get_object("5");
    api.get_object(5);
    api.get_object(5);
    EXPECT_EQ(gets(), 3u);

    // A refusal comes back as its document, and is asked for again only after a minute.
    const Record missing = api.get_object("obj-gone");
    EXPECT_EQ(missing.at("message"), "object not found");
    EXPECT_EQ(api.get_object("obj-gone"), missing);
    EXPECT_EQ(gets(), 4u);
    now += std::chrono::seconds(59);
    api.get_object("obj-gone");
    EXPECT_EQ(gets(), 4u);
    // 59 s plus 2 s makes 61 s since the refusal, just past the minute, so this lookup fetches
    // again and the count goes from 4 to 5.
    now += std::chrono::seconds(2);
    api.get_object("obj-gone");
    EXPECT_EQ(gets(), 5u);

    // A body that is not JSON is an error and nothing is kept.
    backend.script("GET /objects/obj-car", R"({"status": 200, "body": "oops", "content_type": "text/plain"})"_json);
    // The scripted reply serves one request. The next lookup has to fetch again and gets the
    // backend's own record, which brings the count from 5 to 7.
    EXPECT_THROW(api.get_object("obj-car"), JsonParseError);
    EXPECT_EQ(api.get_object("obj-car").at("label"), "Car");
    EXPECT_EQ(gets(), 7u);
}

TEST_F(ApiTest, InstanceRegistrationFetchesTheUserThenPosts) {
    API api = signed_in();
    api.register_instance();
    // Reseeds the backend with a user that has no organization_id. The requests recorded so far
    // stay, so both registrations are checked in one list further down.
    backend.seed([] {
        Record seed = testing::TestBackend::default_seed();
        seed["users"][0]["record"].erase("organization_id");
        return seed;
    }());
    ApiOptions options = testing::quick_options();
    // The description already holds a host_name. Registration overwrites the value but keeps its
    // place, so it is still the second field of the body.
    options.cpu_description = [] { return Record{{"brand_raw", "CPU"}, {"host_name", "replaced in place"}, {"bits", 64}}; };
    // A client built from a snapshot takes over the existing sign-in, which is why the list below
    // holds no token request between the two registrations.
    API other = API::from_snapshot(api.snapshot(), options);
    other.register_instance();

    const Record seen = backend.requests();
    ASSERT_EQ(request_lines(seen), (std::vector<std::string>{"GET /user", "POST /instances", "GET /user",
                                                             "POST /instances"}));
    const std::string instance = text::quote_plus(GUID::get_instance().id());
    const std::string host = text::quote_plus(host_name());
    // The organisation goes out as a JSON list inside a form field: ["org-1"] here, and [null] in
    // the second body, where the user has none.
    EXPECT_EQ(body_of(seen[1]), "arch_string_raw=x86_64&count=4&organization_ids=%5B%22org-1%22%5D&instance_id=" +
                                    instance + "&host_name=" + host);
    EXPECT_EQ(body_of(seen[3]), "brand_raw=CPU&host_name=" + host + "&bits=64&organization_ids=%5Bnull%5D&instance_id=" +
                                    instance);
}

// Runs against the real machine, so it checks mostly shapes. The brand may be any string, even an
// empty one, but the architecture and the host name must hold text, and bits must be 64.
TEST(CpuDescription, DescribesThisHost) {
    const Record cpu = describe_cpu();
    EXPECT_EQ(cpu.at("bits"), 64);
    EXPECT_GE(cpu.at("count").get<int>(), 1);
    EXPECT_FALSE(cpu.at("arch_string_raw").get<std::string>().empty());
    EXPECT_TRUE(cpu.at("brand_raw").is_string());
    EXPECT_FALSE(host_name().empty());
}

}  // namespace
}  // namespace tavik

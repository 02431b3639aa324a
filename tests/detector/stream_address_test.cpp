// The camera's stream address: credentials, the transport parameter and the query kept as
// written, and the transport FFmpeg is given for RTSP.
#include "detector/stream_address.hpp"

#include <gtest/gtest.h>

namespace tavik {
namespace {

struct AddressCase {
    const char* name;
    Record camera;
    const char* address;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class AddressTable : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTable, Builds) {
    const auto& c = GetParam();
    EXPECT_EQ(stream_address::build(c.camera), c.address);
    // Built twice from the same record, the same text: it keys the stream registry.
    EXPECT_EQ(stream_address::build(c.camera), stream_address::build(c.camera));
}

Record cam(Record fields) { return fields; }

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressTable,
    ::testing::Values(
        AddressCase{"plain", cam({{"stream_url", "rtsp://cam/live"}}), "rtsp://cam/live?rtsptransport=tcp"},
        AddressCase{"credentials", cam({{"stream_url", "rtsp://cam/live"}, {"stream_username", "admin"},
                                        {"stream_password", "s3cret"}, {"stream_protocol", "udp"}}),
                    "rtsp://admin:s3cret@cam/live?rtsptransport=udp"},
        // Characters that would move the credentials into the host, path, query or fragment are
        // escaped, so the password stays a password.
        AddressCase{"escaped credentials", cam({{"stream_url", "rtsp://cam/live"}, {"stream_username", "a@b"},
                                                {"stream_password", "x@host2/?#:%"}}),
                    "rtsp://a%40b:x%40host2%2F%3F%23%3A%25@cam/live?rtsptransport=tcp"},
        AddressCase{"numeric password", cam({{"stream_url", "http://cam/v"}, {"stream_username", "u"},
                                             {"stream_password", 1234}}),
                    "http://u:1234@cam/v?rtsptransport=tcp"},
        AddressCase{"user without password", cam({{"stream_url", "rtsp://cam/live"}, {"stream_username", "admin"}}),
                    "rtsp://cam/live?rtsptransport=tcp"},
        AddressCase{"empty password", cam({{"stream_url", "rtsp://cam/live"}, {"stream_username", "admin"},
                                           {"stream_password", ""}}),
                    "rtsp://cam/live?rtsptransport=tcp"},
        AddressCase{"two schemes", cam({{"stream_url", "rtsp://cam/relay?to=rtsp://other"},
                                        {"stream_username", "u"}, {"stream_password", "p"}}),
                    "rtsp://cam/relay?to=rtsp://other&rtsptransport=tcp"},
        AddressCase{"transport replaced in place",
                    cam({{"stream_url", "rtsp://cam/live?rtsptransport=udp&x=1"}, {"stream_protocol", "tcp"}}),
                    "rtsp://cam/live?rtsptransport=tcp&x=1"},
        AddressCase{"later transports dropped",
                    cam({{"stream_url", "rtsp://cam/live?a=1&rtsp%74ransport=udp&rtsptransport=x"}}),
                    "rtsp://cam/live?a=1&rtsptransport=tcp"},
        // The query is kept as written: empty pieces go, everything else stays undecoded.
        AddressCase{"empty pieces", cam({{"stream_url", "rtsp://cam/live?a=&b&&c=1"}}),
                    "rtsp://cam/live?a=&b&c=1&rtsptransport=tcp"},
        AddressCase{"repeated names", cam({{"stream_url", "rtsp://cam/live?a=1&a=2"}}),
                    "rtsp://cam/live?a=1&a=2&rtsptransport=tcp"},
        AddressCase{"escapes kept", cam({{"stream_url", "rtsp://cam/live?n=a%20b+c%26d"}}),
                    "rtsp://cam/live?n=a%20b+c%26d&rtsptransport=tcp"},
        AddressCase{"fragment", cam({{"stream_url", "rtsp://cam/live#frag"}}),
                    "rtsp://cam/live?rtsptransport=tcp#frag"},
        AddressCase{"port only", cam({{"stream_url", "rtsp://cam:554"}}), "rtsp://cam:554?rtsptransport=tcp"},
        AddressCase{"scheme case", cam({{"stream_url", "RTSP://cam/live"}}), "rtsp://cam/live?rtsptransport=tcp"},
        AddressCase{"leading controls and tabs",
                    cam({{"stream_url", " \x01rtsp://ca\tm/li\nve"}}), "rtsp://cam/live?rtsptransport=tcp"},
        AddressCase{"empty address", cam({{"stream_url", ""}}), "?rtsptransport=tcp"},
        AddressCase{"no address", cam(Record::object()), "?rtsptransport=tcp"},
        AddressCase{"null address", cam({{"stream_url", nullptr}}), "?rtsptransport=tcp"},
        AddressCase{"null protocol", cam({{"stream_url", "rtsp://cam/live"}, {"stream_protocol", nullptr}}),
                    "rtsp://cam/live?rtsptransport=tcp"},
        AddressCase{"protocol escaped", cam({{"stream_url", "rtsp://cam/live"}, {"stream_protocol", "udp&x=1"}}),
                    "rtsp://cam/live?rtsptransport=udp%26x%3D1"},
        AddressCase{"device path", cam({{"stream_url", "/dev/video0"}}), "/dev/video0?rtsptransport=tcp"},
        AddressCase{"ipv6 host", cam({{"stream_url", "rtsp://[::1]:8554/live"}}),
                    "rtsp://[::1]:8554/live?rtsptransport=tcp"},
        // An address the URL syntax rejects comes back unchanged (the stream check refuses it).
        AddressCase{"broken brackets", cam({{"stream_url", "rtsp://[cam/live"}}), "rtsp://[cam/live"},
        AddressCase{"brackets around a name", cam({{"stream_url", "rtsp://[cam]/live"}}), "rtsp://[cam]/live"}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST(StreamAddress, AddressHoldingCredentialsAlreadyGetsTheRecordsInFront) {
    EXPECT_EQ(stream_address::build({{"stream_url", "http://old:pw@cam/v"}, {"stream_username", "u"},
                                     {"stream_password", "p"}}),
              "http://u:p@old:pw@cam/v?rtsptransport=tcp");
}

TEST(StreamAddress, RtspTransportForFfmpeg) {
    struct Row {
        Record camera;
        std::optional<std::string> transport;
    };
    const std::vector<Row> rows = {
        {{{"stream_url", "rtsp://cam/live"}}, "tcp"},
        {{{"stream_url", "rtsps://cam/live"}, {"stream_protocol", "udp"}}, "udp"},
        {{{"stream_url", "RTSP://cam/live"}, {"stream_protocol", "udp_multicast"}}, "udp_multicast"},
        // Not a transport FFmpeg knows, or not RTSP: OpenCV's own default stays.
        {{{"stream_url", "rtsp://cam/live"}, {"stream_protocol", "TCP"}}, std::nullopt},
        {{{"stream_url", "http://cam/live"}, {"stream_protocol", "udp"}}, std::nullopt},
        {{{"stream_url", ""}}, std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(stream_address::rtsp_transport(r.camera), r.transport) << r.camera.dump();
}

}  // namespace
}  // namespace tavik

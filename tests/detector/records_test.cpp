// The backend's records as a detection process reads them (its camera, the organisation's
// weights and the objects its rules name), each field given every other shape in turn and
// served by the test backend through the real client. The camera is refused with its line, runs,
// or its start fails with one of our errors, which ends the detection process with its line; no
// value is read before its kind is checked.
#include <gtest/gtest.h>

#include "backend/api.hpp"
#include "tests/backend/api_fixture.hpp"
#include "tests/detector/fixture.hpp"
#include "tests/support/type_swap.hpp"

namespace tavik {
namespace {

using testing::DetectorRig;
using testing::frames;

Record body_reply(const std::string& text) {
    return Record{{"status", 200}, {"body", text}, {"content_type", "application/json"}};
}

class DetectorRecords : public ::testing::Test {
protected:
    void SetUp() override { testing::point_settings_at(backend.url()); }

    // Runs a camera whose `route` answers with each swap of `good`, on a client of its own (no
    // object cached from the last one); `serve` points the rig at that client.
    void run_swaps(const std::string& route, const Record& good,
                   const std::function<void(DetectorRig&, API&)>& serve) {
        const API signed_in(testing::quick_options());
        const auto swaps = test::type_swaps(good);
        ASSERT_FALSE(swaps.empty());
        for (const auto& swap : swaps) {
            SCOPED_TRACE(swap.where);
            backend.reset();
            backend.script(route, Record::array({body_reply(swap.text), body_reply(swap.text)}));
            API api = API::from_snapshot(signed_in.snapshot(), testing::quick_options());
            DetectorRig rig;
            serve(rig, api);
            try {
                rig.make(frames(4) + testing::missing(1)).start();  // three frames, then the stream fails
            } catch (const Error& e) {
                // Ours: the detection process ends with its line.
                EXPECT_EQ(std::string(e.what()).find("[json.exception."), std::string::npos) << e.what();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "escaped unchecked: " << e.what();
            } catch (...) {
                ADD_FAILURE() << "escaped: something that is no exception";
            }
            // Nor caught on the way by a loop that prints what it does not know.
            for (const auto& line : rig.lines())
                EXPECT_EQ(line.find("[json.exception."), std::string::npos) << line.substr(0, 300);
        }
    }

    testing::TestBackend backend;
};

TEST_F(DetectorRecords, EveryShapeOfEachCameraFieldIsRefusedRunOrAFailedStart) {
    run_swaps("GET /cameras/{id}", DetectorRig().backend.camera, [](DetectorRig& rig, API& api) {
        rig.backend.camera_source = [&api] { return api.get_camera("cam-1"); };
    });
}

TEST_F(DetectorRecords, EveryShapeOfEachWeightFieldIsRefusedRunOrAFailedStart) {
    run_swaps("GET /organizations/weights", DetectorRig().backend.weights, [](DetectorRig& rig, API& api) {
        rig.backend.weights_source = [&api] { return api.get_weights(); };
    });
}

TEST_F(DetectorRecords, EveryShapeOfEachObjectFieldIsRefusedRunOrAFailedStart) {
    run_swaps("GET /objects/{id}", DetectorRig().backend.objects["obj-1"], [](DetectorRig& rig, API& api) {
        rig.backend.object_source = [&api](const Record& id) { return api.get_object(id); };
    });
}

}  // namespace
}  // namespace tavik

// `kestrune --probe`, the launcher's Test Metal: the RSX clear comes back
// from the offscreen target and the visible surface starts.
#include <string>

#include "demo_run.h"

namespace {

using namespace demo;

TEST_F(Demo, TheProbeVerifiesThePixelAndStartsTheSurface) {
    const run_output r = run(run_env() + "XDG_CONFIG_HOME=" + prefs_root() + " " + KT_KESTRUNE + " --probe --console");
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_NE(r.text.find("[probe] Offscreen init=1 pixel=0xff164c70 expected=0xff164c70\n"), std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("[probe] Visible surface init=1\n"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("RSX pixel verified. Metal active."), std::string::npos) << r.text;
}

}  // namespace

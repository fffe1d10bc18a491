#pragma once
// The development service as the agent's every service, Facebook included, for
// window tests and screenshots that run the agent in their own process. Call
// before anything asks the agent for its settings (they are read once).

#include <stdlib.h>

#include "cli_job/JobHarness.h"

namespace ui_test {

inline constexpr char kFacebookAppId[] = "123456789012345";

inline void pointAgentAt(const job_harness::DevService& service) {
    for (const auto& [name, value] : service.agentEnv()) setenv(name.c_str(), value.c_str(), 1);
    const std::string base = service.base();  // "http://127.0.0.1:PORT/"
    setenv("SORVANE_FB_DIALOG_URL", base.c_str(), 1);
    setenv("SORVANE_WEB_HOST", base.substr(0, base.size() - 1).c_str(), 1);
    setenv("SORVANE_FB_APP_ID", kFacebookAppId, 1);
}

}  // namespace ui_test

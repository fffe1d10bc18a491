// The built programs and data files a test or bench program uses. Each name is
// a macro on the program's compiler command line (set by sorvane_test_paths in
// CMake) that stands for one of these arrays; the arrays themselves live in a
// small source generated per program. Kept off the command line, the paths of
// one build folder leave every other object the same in any clone, so a second
// clone reuses the first's compiled objects.
#pragma once

namespace test_paths {

extern const char DEVSERVER_EXE_path[];
extern const char DEVSERVER_FIXTURES_path[];
extern const char DEVSERVER_PROGRAM_path[];
extern const char FSFAULT_PROBE_path[];
extern const char KEYRING_PROBE_path[];
extern const char LIBDC_STANDIN_path[];
extern const char LIBDC_STANDIN_06_path[];
extern const char LIBDC_STANDIN_08_path[];
extern const char LIBDC_STANDIN_09_path[];
extern const char LIBDC_TEST_DATA_path[];
extern const char SORVANE_AGENT_path[];
extern const char SORVANE_AGENT_DRIVEN_path[];
extern const char SORVANE_CABLE_RULES_path[];
extern const char SORVANE_CLI_path[];
extern const char SORVANE_DEVSERVER_path[];
extern const char SORVANE_FAKE_BLUEZ_path[];
extern const char SORVANE_FSFAULT_path[];
extern const char SORVANE_INSTALL_LIBDC_path[];
extern const char SORVANE_NO_RUNTIME_DIR_path[];
extern const char SORVANE_SOURCE_DIR_path[];
extern const char SV_DRIVER_GOLDEN_DIR_path[];

}  // namespace test_paths

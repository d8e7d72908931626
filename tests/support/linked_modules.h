// The modules as linked into a test program: their entry points and
// start-up functions called directly, for the scenario runner.
#pragma once
#include "tests/support/scenario.h"

ScenarioModules linked_scenario_modules();

// The data model: every header of the module `Types` at once. Prefer the
// family headers where one is enough.
#pragma once

#include "core/types/agent.hpp"
#include "core/types/chat.hpp"
#include "core/types/config.hpp"
#include "core/types/error.hpp"
#include "core/types/event.hpp"
#include "core/types/ids.hpp"
#include "core/types/locked_table.hpp"
#include "core/types/report.hpp"
#include "core/types/task.hpp"
#include "core/types/tools.hpp"
#include "core/types/workflow.hpp"

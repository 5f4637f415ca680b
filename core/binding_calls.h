// What the start, stop and removal paths call in the COM numbering and binding code and in
// the pipe slots.
#pragma once

#include "binding/com_list.h"
#include "binding/tolvek.h"
#include "engine/pipe_slot.h"

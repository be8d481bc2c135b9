// The console reporter: everything lumadm shows on the terminal apart from the
// command line's help, usage and "Error: " lines.
#pragma once

#include "console/log.h"
#include "console/output.h"
#include "console/spinner.h"
#include "console/status.h"

// What every verb shares: its files checked before any work (IN a regular
// readable file of a bounded size, OUT not a folder, not a file the verb
// reads nor a file of the machine, writable), OUT written beside itself
// and put in place only when the job was done (never replacing a device,
// a FIFO or a link), a scratch folder of its own for the machine's card
// sink, progress on standard error, the signals that end a run (nothing
// left behind; the command then dies by the signal), the process that
// removes what a run left once it has ended, and the one-line failure
// (exit 1). Each job has a file of its own; this header is the verbs' one
// include.
#pragma once

#include "filechecks.h"
#include "messages.h"
#include "outputfile.h"
#include "progress.h"
#include "scratch.h"
#include "supervision.h"

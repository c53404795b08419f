// The whole program, and the run over all the maps it names: the console, the exit status, the
// workers converting ahead and the maps waiting for their directory's sync.
#pragma once

#include "tool/options.h"

namespace korvel {

// The whole program: the options, then help, the version, or the banner and every named map in
// order. Returns the exit status: 0 when every map converted or was already converted, 1 when
// one was left unconverted or a fatal error ended the run.
int KorvelMain(int argc, char** argv, bool ownsConsole = false);

// The banner, then the maps of `options` in order, or the fatal error that no map is named or an
// option is unknown; the exit status as KorvelMain's.
int RunConversions(const Options& options);

}  // namespace korvel

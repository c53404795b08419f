// The whole program, and the run over all the maps it names: the console, the exit status, the
// workers converting ahead and the maps waiting for their directory's sync.
#pragma once

#include <cstddef>
#include <functional>

#include "tool/options.h"

namespace korvel {

// The whole program: the options, then help, the version, or the banner and every named map in
// order. Returns the exit status: 0 when every map converted or was already converted, 1 when
// one was left unconverted or a fatal error ended the run.
int KorvelMain(int argc, char** argv, bool ownsConsole = false);

// Points at which a test may act on a run, each called where set; a run goes the same without.
struct RunHooks {
  // On a worker's thread, once it is done converting map `index` ahead of its turn.
  std::function<void(std::size_t index)> prepared;
  // At map `index`'s turn, once what a worker made of it is taken (`prepared`: there is such a
  // result) and before the map is looked at.
  std::function<void(std::size_t index, bool prepared)> turn;
};

// The banner, then the maps of `options` in order, or the fatal error that no map is named or an
// option is unknown; the exit status as KorvelMain's.
int RunConversions(const Options& options, const RunHooks& hooks = {});

}  // namespace korvel

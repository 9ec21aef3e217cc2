// What the sources of recon_train_console share: the run settings (a
// namespace object of the settings' names, made from the command line) and
// the training run over them.
#pragma once

#include <kvx/runtime.hpp>

namespace rtc {

using namespace kvx;

// The run settings of a command line; prints the option messages, touches no file.
object parse_run_settings(const Globals &g, handle argv);

// Read the data, build and train the model; returns the trained model object.
object train(const Globals &g, handle settings);

}  // namespace rtc

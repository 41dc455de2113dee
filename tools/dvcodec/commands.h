// The commands of dvcodec. Each takes its files and options from the parsed
// command line (main.cc has already checked that every option belongs to the
// command and that the number of files is right) and returns the exit status.
#pragma once

#include "tools/dvcodec/common.h"

namespace dv::codec {

int run_mpeg4(const Args& a);       // cmd_mpeg4.cc
int run_jpeg(const Args& a);        // cmd_jpeg.cc
int run_adpcm(const Args& a);       // cmd_adpcm.cc
int run_to_zarn3(const Args& a);    // cmd_zarn3.cc
int run_from_zarn3(const Args& a);  // cmd_zarn3.cc

}  // namespace dv::codec

// The live service comes from server/live and the jpeg stream from
// jpeg_stream.cc; the others are stand-ins until
// their services exist: each says so in the log and ends the connection.
#include "server/role_services.h"

#include <cstdlib>

#include "lib/archivereader/list_manager.h"
#include "lib/platform/log.h"
#include "server/archive/archive_service.h"
#include "server/jpeg_stream.h"
#include "server/live/live_service.h"
#include "server/setup/setup_service.h"
#include "server/qvsget.h"

namespace dv::server {

int run_live_service(int fd, const ServiceContext& c) {
  dv::live::LiveParams p;
  p.config_path = c.config_path.c_str();
  p.program_name = c.program_name;
  p.private_filter = c.private_filter;
  p.only_index = c.only_index;
  p.stop = c.stop;
  p.hangup = c.hangup;
  return dv::live::live_service(fd, p);
}

int run_archive_service(int fd, const ServiceContext& c) {
  ArchiveServiceParams p;
  p.config_path = c.config_path.c_str();
  p.private_filter = c.private_filter;
  p.stop = c.stop;
  return archive_service(fd, p);
}

int run_setup_service(int fd, const ServiceContext& c) {
  dv::setup::SetupParams p;
  p.config_path = c.config_path;
  p.stop = c.stop;
  return dv::setup::do_setup_work(fd, p);
}

int run_jpeg_stream_service(int fd, const ServiceContext& c) {
  JpegStreamParams p;
  p.config_path = c.config_path.c_str();
  p.private_filter = c.private_filter;
  p.stop = c.stop;
  return jpeg_stream_service(fd, p);
}

int run_qvsget(const ServiceContext& c) {
  QvsgetParams p;
  p.config_path = c.config_path;
  p.query = std::getenv("QUERY_STRING");
  p.stop = c.stop;
  return qvsget(p);
}

void start_archive_list_manager(const ServiceContext& c) { dv::start_list_manager(c.config_path); }

}  // namespace dv::server

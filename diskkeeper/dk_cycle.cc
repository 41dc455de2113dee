/*
 * Runs the steps of one maintenance pass over an Instance. check_discs first switches off any disc
 * whose file system is too small to be a real disc, and the later steps act only on discs that are
 * still on. Every step reads the same settings and checks the stop flag before each disc or loop
 * pass, so a raised stop ends the work between groups. check_old_files keeps freeing one group per
 * disc per pass and re-measures free space after each one.
 */
#include "diskkeeper/dk_cycle.h"

#include "diskkeeper/dk_store.h"
#include "lib/platform/fileenv.h"

namespace dk {
namespace {

// A null stop pointer means the instance is never stopped.
bool stopped(const Instance& in) { return in.stop != nullptr && *in.stop; }

}  // namespace

void check_discs(Instance* in) {
  if (in->main_on) {
    int64_t total = total_space(in->cfg.disc);
    // A negative total is a failed query and leaves the disc on. Only a successful answer of at
    // most kNoDiscBytes switches it off; for example, a 40 MiB file system does.
    if (total >= 0 && total <= kNoDiscBytes) in->main_on = false;
  }
  if (in->usb_on) {
    int64_t total = total_space(in->cfg.usb_disc);
    if (total >= 0 && total <= kNoDiscBytes) in->usb_on = false;
  }
}

void check_max_storage_time(const Instance& in) {
  int days = 0, months = 0;
  // An unknown code means no limit, so nothing is deleted. Code 30, for example, gives months=1.
  if (!age_limit(in.cfg.max_storage_time, &days, &months)) return;
  // The cutoff is computed once, so both discs are trimmed against the same moment.
  int64_t limit = limit_time(dv::file_env().now(), days, months);
  if (in.main_on && !stopped(in)) {
    say("CheckMaxStorageTime on %s", in.cfg.path.c_str());
    delete_outdated_files(in.cfg.path, limit);
  }
  if (in.usb_on && !stopped(in)) {
    say("CheckMaxStorageTime on %s", in.cfg.usb_path.c_str());
    delete_outdated_files(in.cfg.usb_path, limit);
  }
}

void check_old_files(const Instance& in) {
  say("CheckOldFiles");
  const Settings& c = in.cfg;
  // Moving needs both discs on and mode 2. It rules out deletion on the main disc, so with
  // round_robin set as well, the oldest main groups go to the USB disc instead of being deleted.
  const bool move_mode = in.main_on && in.usb_on && c.usb_extend_mode == 2;
  const bool delete_mode = in.main_on && !move_mode && c.round_robin != 0;
  // Starting true makes the loop run at least once. It repeats only while some branch freed a
  // group.
  bool freed = true;
  while (freed && !stopped(in)) {
    freed = false;
    if (delete_mode || move_mode) {
      int64_t avail = available_space(c.disc);
      if (avail < 0) {
        say("Error getting available space!");
      } else if (avail <= mib(c.free_size)) {
        if (delete_mode) {
          say("Deleting the oldest files to clean some space");
          if (delete_first_group(c.path) == 0) {
            say("Files deleted.");
            freed = true;
          } else {
            // A failure leaves freed false. If the USB disc frees nothing either, the loop ends
            // instead of spinning.
            say("Error: no file to delete, and there is no free space!!!");
          }
        } else {
          say("Moving the oldest files to usb disk");
          if (move_first_group(c.path, c.usb_path, c.usb_disc, in.stop) == 0) {
            say("Files moved.");
            freed = true;
          } else {
            say("Error: no file to move, and there is no free space!!!");
          }
        }
      }
    }
    // The USB cleanup runs in the same pass whatever the mode, so groups just moved there can push
    // it under usb_free_size.
    if (in.usb_on && c.round_robin != 0 && !stopped(in)) {
      int64_t avail = available_space(c.usb_disc);
      if (avail < 0) {
        say("Error getting available space on additional device!");
      } else if (avail <= mib(c.usb_free_size)) {
        say("Deleting the oldest files from usb to clean some space");
        if (delete_first_group(c.usb_path) == 0) {
          say("Files deleted.");
          freed = true;
        } else {
          say("Error: no file to delete on usb, and there is no free space!!!");
        }
      }
    }
  }
}

void check_mail_and_lost_found(const Instance& in) {
  if (in.cfg.delete_old_mail != 0 && !stopped(in))
    delete_old_mail(in.cfg.mail_path, in.cfg.max_mail_size);
  int days = 0, months = 0;
  if (age_limit(in.cfg.max_lost_found_time, &days, &months) && !stopped(in))
    delete_old_lost_found(in.cfg.lost_found_path, limit_time(dv::file_env().now(), days, months));
}

}  // namespace dk

"""The shared libraries as a C program meets them: every documented name is
exported under that very name (C linkage, nothing mangled), and each header
compiles as C99 and links with gcc alone.

Each library gets a small C program, compiled with gcc -std=c99 -Wall
-Werror against its header, linked with the library from the build and run:
the configuration store edits and reads a file, the JPEG coder codes a
picture that ffprobe reads back, and the recorder framework runs a whole
configuration round against a real memhub with its callbacks written in C.
A further C program dlopen()s the libraries and dlsym()s every name.

In a sanitised build the libraries need the sanitiser runtime: the C
programs are built with the same sanitiser flags, so they load it first.
"""
import os
import re
import select
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD, SLOW, SOURCE

LIB = BUILD / "lib"
SANITIZED = os.environ.get("DEEPVAULT_SANITIZED") == "1"
SAN_FLAGS = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer"] if SANITIZED else []

# The documented names of each library: operations and exported data.
NAMES = {
    "inistore": [
        "ConfigOpen", "ConfigOpenMem", "ConfigClose", "ConfigCommit", "ConfigGetStr",
        "ConfigGetInt", "ConfigPrintf", "ConfigWriteStr", "ConfigWriteStrWoQuotes",
        "ConfigWriteInt", "ConfigAddSection", "ConfigDelSection", "ConfigDelKey",
        "ConfigSearchSection", "ConfigSearchRewind", "ConfigGetBuffer", "ConfigGetSize",
        "ConfigGetFilename", "ConfigError", "ExecExternalToBuffer", "write_md5",
        "stripTail", "nextString", "is_comment", "is_section", "find_section", "find_key",
        "addLine", "replaceLine", "delLine",
    ],
    "jcodec": [
        "MJPEGencodeOPEN", "MJPEGencodeSIZE", "MJPEGencodeENCODE", "MJPEGencodeCLOSE",
        "fast_jpeg_compress", "writejpegheader", "writejpegfooter", "init_stream_table",
        "free_stream_table", "dct", "EncodeDataUnit", "ConvertDCMagnitudeC", "vlc_init_start",
        "endwriteraw", "vlc_stop_done", "put_char", "push_byte_to_data",
        "push_byte_to_data_FF", "push_byte_to_element", "push_byte_to_element_FF",
        "swap_endian", "jpeg_buf", "jpegheader", "qtable", "huffmancount", "huffDCvalues",
        "huffACvalues",
    ],
    "reccore": [
        "DoRecCore", "SaveGOPData", "SaveALLData", "ReloadConfigFile", "change_write_cam",
        "ss_send", "do_recv", "sigquit", "sigfault", "sighup", "s_sigterm", "s_sighup",
        "hour_rec", "RecCoreNoticeStamp", "RecCorePayloadIntact",
    ],
    "snapbot": [
        "ask_robot_for_jpeg", "generate_path_to_cached_image", "generate_path_to_error_report",
        "encode_mtype", "decode_mtype", "get_error_string", "siganswerok", "siganswererror",
        "snapbot_open_cached_image",
    ],
}

# libreccore resolves the store's operations against the program's libinistore.
LINK = {"inistore": ["inistore"], "jcodec": ["jcodec"], "reccore": ["reccore", "inistore"],
        "snapbot": ["snapbot"]}

pytestmark = pytest.mark.skipif(
    shutil.which("gcc") is None or not (LIB / "libinistore.so").exists(),
    reason="needs gcc and the libraries")


def lib_path(name):
    return LIB / f"lib{name}.so"


def compile_c(tmp_path, name, source, libs=(), extra=()):
    """Compiles one C source with gcc -std=c99 -Wall -Werror; returns the program."""
    src = tmp_path / f"{name}.c"
    src.write_text(source)
    exe = tmp_path / name
    argv = ["gcc", "-std=c99", "-Wall", "-Wextra", "-Werror", *SAN_FLAGS, f"-I{SOURCE}",
            str(src), "-o", str(exe), f"-L{LIB}", f"-Wl,-rpath,{LIB}",
            *[f"-l{lib}" for lib in libs], *extra]
    r = subprocess.run(argv, capture_output=True, text=True)
    assert r.returncode == 0, f"{' '.join(argv)}\n{r.stderr}"
    return exe


def run_c(sandbox, exe, args=(), timeout=30):
    env = dict(sandbox.env)
    env["LD_LIBRARY_PATH"] = str(LIB)
    return subprocess.run([str(exe), *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=timeout * SLOW)


# ------------------------------------------------------------------ the names

def dynamic_symbols(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", str(lib_path(lib))],
                         capture_output=True, text=True, check=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


def demangled(symbol):
    return subprocess.run(["c++filt", symbol], capture_output=True, text=True).stdout.strip()


@pytest.mark.parametrize("lib", sorted(NAMES))
def test_documented_names_are_exported_unmangled(lib):
    symbols = dynamic_symbols(lib)
    missing = [n for n in NAMES[lib] if n not in symbols]
    assert not missing, f"lib{lib}.so does not export {missing}"
    # No C++ symbol of the same name beside the C one: a caller of the C++
    # declaration would bind to a different function.
    mangled = [s for s in symbols if s.startswith("_Z")
               and re.match(r"(?:\w+::)*(\w+)\(", demangled(s))
               and re.match(r"(?:\w+::)*(\w+)\(", demangled(s)).group(1) in NAMES[lib]]
    assert not mangled, f"lib{lib}.so also exports mangled {mangled}"


DLSYM_C = r"""
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* argv: a library, then names; a "+" word opens the next library. Every
   library is opened RTLD_GLOBAL, in order, so a later one resolves its
   undefined names against an earlier one, as the program would. */
int main(int argc, char** argv) {
  void* lib = NULL;
  int missing = 0;
  for (int i = 1; i < argc; ++i) {
    if (lib == NULL || strcmp(argv[i], "+") == 0) {
      if (strcmp(argv[i], "+") == 0) ++i;
      lib = dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL);
      if (lib == NULL) {
        printf("dlopen %s\n", dlerror());
        return 2;
      }
      continue;
    }
    dlerror();
    void* p = dlsym(lib, argv[i]);
    if (p == NULL) {
      printf("missing %s\n", argv[i]);
      ++missing;
    }
  }
  printf("checked\n");
  return missing == 0 ? 0 : 1;
}
"""


def test_every_documented_name_is_found_with_dlsym(sandbox, tmp_path):
    exe = compile_c(tmp_path, "dlsym_names", DLSYM_C, extra=["-ldl"])
    args = []
    # libreccore last: it needs the store's operations already loaded.
    for lib in ("inistore", "jcodec", "reccore"):
        args += (["+"] if args else []) + [lib_path(lib), *NAMES[lib]]
    r = run_c(sandbox, exe, args)
    assert r.returncode == 0 and r.stdout.endswith("checked\n"), r.stdout + r.stderr


# ------------------------------------------------------------------ the headers in C

INISTORE_C = r"""
#include <stdio.h>
#include <stdlib.h>

#include "lib/inistore/ini_store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 100;
  ConfigHandle* h = ConfigOpen(argv[1], 1);
  if (h == NULL) return 1;
  if (ConfigAddSection(h, "cam") != CONFIG_OK) return 2;
  if (ConfigWriteInt(h, "cam", "fps", 25) != CONFIG_OK) return 3;
  if (ConfigPrintf(h, "cam", "name", "%s-%d", "front", 1) != CONFIG_OK) return 4;
  int32_t v = -1;
  if (ConfigGetInt(h, &v, "cam", "fps") != CONFIG_OK || v != 25) return 5;
  if (ConfigClose(h) != 0) return 6;

  h = ConfigOpen(argv[1], 0);
  if (h == NULL) return 7;
  char name[32];
  if (ConfigGetStr(h, name, "cam", "name", (int32_t)sizeof name) != CONFIG_OK) return 8;
  printf("name=%s\n", name);
  for (char* p = (char*)ConfigGetBuffer(h); *p != '\0'; p = nextString(p)) printf("line=%s\n", p);
  printf("missing=%s\n", ConfigError(ConfigGetInt(h, &v, "cam", "gain")));
  printf("file=%s\n", ConfigGetFilename(h));
  if (ConfigWriteInt(h, "cam", "fps", 1) != CONFIG_READONLY) return 9;
  ConfigClose(h);

  char* out = NULL;
  if (ExecExternalToBuffer("echo from-shell", &out) != 0) return 10;
  printf("exec=%s", out);
  free(out);
  return 0;
}
"""


def test_inistore_header_in_c(sandbox, tmp_path):
    exe = compile_c(tmp_path, "inistore_c", INISTORE_C, LINK["inistore"])
    r = run_c(sandbox, exe, ["/etc/c-program.ini"])
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == [
        "name=front-1", "line=[ cam ]", "line=name = front-1", "line=fps = 25",
        "missing=Key is not found", "file=/etc/c-program.ini", "exec=from-shell"]
    path = sandbox.path("/etc/c-program.ini")
    assert path.read_text() == "[ cam ]\nname = front-1\nfps = 25\n\n"
    assert path.with_name("c-program.ini.md5").read_text().endswith("  /etc/c-program.ini")


JCODEC_C = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/jcodec/jcodec.h"

enum { W = 64, H = 32 };

int main(int argc, char** argv) {
  if (argc != 2) return 100;
  static uint8_t picture[W * H * 3 / 2];
  memset(picture, 128, sizeof picture); /* mid grey, neutral colour */
  MJPEGHandle* h = MJPEGencodeOPEN(NULL);
  if (h == NULL) return 1;
  if (MJPEGencodeSIZE(h, W, H) != 0) return 2;
  int capacity = 64 * 1024;
  uint8_t* jpeg = malloc((size_t)capacity);
  uint32_t stats[4] = {0, 0, 0, 0xFFFFFFFFu};
  int n = MJPEGencodeENCODE(h, jpeg, picture, 0, stats, capacity);
  if (n <= JPEG_HEADER_SIZE) return 3;
  printf("activity=%u width=%u height=%u\n", stats[3], h->width, h->height);
  FILE* f = fopen(argv[1], "wb");
  if (f == NULL || fwrite(jpeg, 1, (size_t)n, f) != (size_t)n || fclose(f) != 0) return 4;
  MJPEGencodeCLOSE(h);
  free(jpeg);
  free_stream_table();
  return 0;
}
"""


def test_jcodec_header_in_c(sandbox, tmp_path):
    exe = compile_c(tmp_path, "jcodec_c", JCODEC_C, LINK["jcodec"])
    out = tmp_path / "grey.jpg"
    r = run_c(sandbox, exe, [out])
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.split()[1:] == ["width=64", "height=32"]
    data = out.read_bytes()
    assert data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9"
    if shutil.which("ffprobe"):
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
             "-of", "csv=p=0", str(out)], capture_output=True, text=True)
        assert probe.stdout.strip() == "mjpeg,64,32", probe.stderr


RECCORE_C = r"""
#include <signal.h>
#include <stdio.h>

#include "lib/reccore/reccore.h"

/* A configuration round, then a wait for SIGTERM: the callbacks are C
   functions, and the library reads the configuration through the
   program's libinistore. */
static void on_config(void* user, ConfigHandle* ini, const char* prefix, const uint8_t* base,
                      int32_t digest_offset, int32_t digest_length, int32_t budget,
                      const uint8_t* on, const uint8_t* fdiv, const uint8_t* rmove, int* notify) {
  (void)base; (void)on; (void)fdiv; (void)rmove;
  int* rounds = (int*)user;
  int32_t gop = -1;
  ConfigGetInt(ini, &gop, "common", "gop");
  printf("config prefix=%s gop=%d digest=%d budget=%d notify=%d\n", prefix, (int)gop,
         digest_offset >= 0 && digest_length > 0, budget > 0, *notify);
  fflush(stdout);
  ++*rounds;
}

int main(int argc, char** argv) {
  StateMessage m = {0};
  HubMessage notice = {0};
  if (ss_send(0, &m) != -2) return 1; /* queue id 0 is no queue */
  if (RecCoreNoticeStamp(&notice) != RC_NO_STAMP || RecCorePayloadIntact(0)) return 2;
  if (DoRecCore(argc, argv, NULL, 0) != -1) return 3;

  int rounds = 0;
  SaverCallbacks cb = {0};
  cb.user = &rounds;
  cb.OnConfigReload = on_config;
  int rc = DoRecCore(argc, argv, &cb, 0);
  printf("done rc=%d rounds=%d stop=%d hour_rec=%d\n", rc, rounds, (int)s_sigterm,
         (int)hour_rec);
  return 0;
}
"""


def test_reccore_header_in_c(sandbox, tmp_path):
    exe = compile_c(tmp_path, "reccore_c", RECCORE_C, LINK["reccore"])
    sandbox.start("memhub", ["-nowd"])
    sandbox.wait_log("memhub", "Found stream 255")
    time.sleep(0.1 * SLOW)
    env = dict(sandbox.env)
    env["LD_LIBRARY_PATH"] = str(LIB)
    p = sandbox.start(str(exe), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                      text=True)
    ready, _, _ = select.select([p.stdout], [], [], 30 * SLOW)
    assert ready, "no configuration round"
    first = p.stdout.readline()
    assert re.fullmatch(r"config prefix=\S+ gop=\d+ digest=1 budget=1 notify=1\n", first), first
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=30 * SLOW)
    assert p.returncode == 0, out + err
    assert out == "done rc=0 rounds=1 stop=1 hour_rec=0\n", out + err


SNAPBOT_C = r"""
#include <stdio.h>
#include <stdlib.h>

#include "lib/snapbot/snapbot.h"

/* The request word, the texts, and a request without snapbot. */
int main(void) {
  SnapRequest m = {0};
  int cam = -1, w = -1, h = -1;
  encode_mtype(&m, 1, 320, 240);
  decode_mtype(&m, &cam, &w, &h);
  char* err = get_error_string(SNAPBOT_NO_SIGNAL);
  char* path = generate_path_to_cached_image(cam, w, h);
  volatile sig_atomic_t stop = 0;
  int r = ask_robot_for_jpeg(0, 352, 288, 75, &stop);
  printf("%ld %d %d %d|%s|%s|%d\n", (long)m.mtype, cam, w, h, err, path, r);
  free(err);
  free(path);
  return 0;
}
"""


def test_snapbot_header_in_c(sandbox, tmp_path):
    exe = compile_c(tmp_path, "snapbot_c", SNAPBOT_C, LINK["snapbot"])
    r = run_c(sandbox, exe)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == "%d 1 320 240|-5: NO_SIGNAL|%s|-1\n" % (
        1 + 320 * 4 + 240 * 16384, sandbox.path("/tmp/1_320x240.jpg"))

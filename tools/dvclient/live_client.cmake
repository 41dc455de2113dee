# The live part of dvclient: its sources, and a fuzz target for its reader of
# the live byte stream.
list(APPEND dvclient_live_sources live_client.cc)
list(APPEND dvclient_live_libs dvhubclient dvaudio)
dv_fuzzer(dvclient_live_fuzzer SOURCES live_stream_fuzzer.cc LIBS dvclientcore)

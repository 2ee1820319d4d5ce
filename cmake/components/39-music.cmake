# Hold music and media return on whole calls: sipp as the held peer, as the
# referrer and as the transfer target, kamailio relaying the transferred
# call, the test's own sockets as the peer's LAN and announced addresses.
zt_transfer_sipp_test(zt_hold_music_sipp_tests hold_music_sipp_test.cpp
  hold_music_sipp relay.cfg)
# What the peer's sockets hear, decoded; the product's own audio-source
# hook is the one linked (no test stand-in of it).
target_sources(zt_hold_music_sipp_tests PRIVATE
  ${ZT_ROOT}/tests/unit/baresip/audio_signal.cpp)
target_include_directories(zt_hold_music_sipp_tests PRIVATE
  ${ZT_ROOT}/tests/unit/baresip)

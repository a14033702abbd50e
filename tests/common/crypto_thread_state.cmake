# libcrypto's per-thread state at exit: the case starts this program again,
# where no other test used the library first.
qm_test(qm_common_crypto_thread_state_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_thread_state_test.cpp
  DEPS qm_common)

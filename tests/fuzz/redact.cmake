hv_fuzz(redact SOURCES ${CMAKE_CURRENT_LIST_DIR}/redact_fuzz.cpp DEPS hv_vendorerr)

hv_fuzz(syslog SOURCES ${CMAKE_CURRENT_LIST_DIR}/syslog_fuzz.cpp DEPS hv_adapter_syslog)

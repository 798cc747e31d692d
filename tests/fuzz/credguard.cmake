hv_fuzz(credguard SOURCES ${CMAKE_CURRENT_LIST_DIR}/credguard_fuzz.cpp DEPS hv_credguard)

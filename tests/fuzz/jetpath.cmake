hv_fuzz(jetpath SOURCES ${CMAKE_CURRENT_LIST_DIR}/jetpath_fuzz.cpp DEPS hv_jetpath)

hv_fuzz(evtx SOURCES ${CMAKE_CURRENT_LIST_DIR}/evtx_fuzz.cpp DEPS hv_evtx)

hv_fuzz(eventhubs SOURCES ${CMAKE_CURRENT_LIST_DIR}/eventhubs_fuzz.cpp DEPS hv_eventhubs)

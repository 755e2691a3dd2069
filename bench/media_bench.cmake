# The voice rows run against the test server.
target_link_libraries(media_bench PRIVATE lk_test_server)
# Its player samples the frames it is handed as the real one in liblk_media.so does.
target_link_libraries(media_bench PRIVATE lk_video_sample)

# MIME types of attachments: sniffing by content and the WhatsApp table by file name. Kept apart
# from the Google library so the WhatsApp glue can use it without libcurl.
add_library(quillmate_mime STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mimesniff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filestore.cpp)
target_include_directories(quillmate_mime PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmate_mime PUBLIC zindle_base PRIVATE qm_warnings)

# Google's web services over libcurl: sign-in, user info, Sheets values and Gmail send.
add_library(quillmate_google STATIC
  ${CMAKE_CURRENT_LIST_DIR}/google.cpp)
target_include_directories(quillmate_google PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmate_google PUBLIC zindle_base quillmate_mime nlohmann_json::nlohmann_json
                                       PRIVATE CURL::libcurl fmt::fmt OpenSSL::Crypto qm_warnings)
target_sources(quillmate_google PRIVATE ${CMAKE_CURRENT_LIST_DIR}/gmail.cpp)

# The Google account, spreadsheet source and Gmail sending on the session record and settings
# store of the Application library.
if(TARGET quillmate_app)
  add_library(quillmate_google_app STATIC
    ${CMAKE_CURRENT_LIST_DIR}/oauth.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sheet.cpp)
  target_include_directories(quillmate_google_app PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quillmate_google_app PUBLIC quillmate_google quillmate_app
                                             PRIVATE fmt::fmt qm_warnings)
endif()

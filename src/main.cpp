// QuillMate: opens the database, opens the browser on the page and serves it until the page's
// "shutdown" command.
#include "app/launch.h"

int main(int argc, char** argv) { return quillmate::Launch(argc, argv); }

/* The console input the default /init gets under the harness. */
const char harness_input[] = "help\n\nbogus\nls /\nmount a\nlist\npoweroff\n";

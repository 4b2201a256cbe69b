/* The framework's side is plain C: the record, the intake and the entry point. */
#include <clarivex/clarivex.h>
#include <stdio.h>

static void quiet(int priority, const char* tag, const char* text, void* user) {
    (void)priority; (void)tag; (void)text; (void)user;
}

int main(void) {
    AfInfo info = {0};
    ClarivexSetLogSink(quiet, NULL);
    if (TarnFusionAlgorithmDUALFACEEntry(&info) != 0) return 1;
    if (TarnFusionAlgorithmDUALFACEEntry(NULL) != 5) return 1;
    printf("consumer ok\n");
    return 0;
}

// The Linux runner: `kestrune --game <path>`. The runner runs on a host
// thread with a 256 MiB stack, as the shell's guest thread does, because
// every guest call nests one host call; its result is the exit status.
#include <pthread.h>

#include <cstdio>

#include "runtime/core/root/composition_root.h"
#include "runtime/core/stubs.h"

namespace {

struct runner_args {
    int argc;
    char** argv;
    int result;
};

void* runner_thread(void* p) {
    runner_args* a = static_cast<runner_args*>(p);
    a->result = telvoro_ios_run_guest(a->argc, a->argv);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    kestrune_compose();
    runner_args args{argc, argv, 1};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256u << 20);
    pthread_t thread;
    if (pthread_create(&thread, &attr, runner_thread, &args) != 0) {
        fprintf(stderr, "[launcher] could not start the guest thread\n");
        return 1;
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    fflush(stdout);
    return args.result;
}

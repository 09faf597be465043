#include <cstdio>

int main(int argc, char**) {
    if (argc <= 1) {
        std::puts("Cannot run standalone. See tavik-update(1) for details.");
        return 1;
    }
    return 125;
}

#include "ContainerFormat.h"

#include "FileSystem.h"

Extended CounterFraction(std::uint64_t counter) {
    const Extended half = Extended::FromInt(1) / Extended::FromInt(2);
    Extended sum = Extended::FromInt(0);
    Extended weight = Extended::FromInt(1);
    for (int bit = 0; bit < 64; ++bit) {
        weight = weight * half;
        if ((counter >> bit) & 1u) {
            sum = weight + sum;
        }
    }
    return sum;
}

Extended CounterFraction() {
    return CounterFraction(Platform().Counter());
}

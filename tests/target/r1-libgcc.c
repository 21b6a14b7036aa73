/*
 * Release 1 versions of the libgcc helpers that Debian's mips libgcc.a
 * builds with release 2 instructions (wsbh, mthc1), which a 4Kc traps on.
 * Linked into busybox ahead of libgcc.a, they take the place of those.
 */
#include <string.h>

unsigned int __bswapsi2(unsigned int x);
unsigned long long __bswapdi2(unsigned long long x);
long long __fixdfdi(double a);

unsigned int __bswapsi2(unsigned int x)
{
	return x >> 24 | (x >> 8 & 0xff00u) | (x << 8 & 0xff0000u) | x << 24;
}

unsigned long long __bswapdi2(unsigned long long x)
{
	return (unsigned long long)__bswapsi2((unsigned int)x) << 32 | __bswapsi2((unsigned int)(x >> 32));
}

/* Towards zero; out of range saturates (C leaves it undefined). */
long long __fixdfdi(double a)
{
	unsigned long long bits, m, r;
	int exp;

	memcpy(&bits, &a, sizeof bits);
	exp = (int)(bits >> 52 & 0x7ff) - 1023;
	if (exp < 0)
		return 0;
	if (exp >= 63)
		return bits >> 63 ? (long long)(1ULL << 63) : (long long)(~0ULL >> 1);
	m = (bits & 0xfffffffffffffULL) | 1ULL << 52;
	r = exp >= 52 ? m << (exp - 52) : m >> (52 - exp);
	return bits >> 63 ? -(long long)r : (long long)r;
}

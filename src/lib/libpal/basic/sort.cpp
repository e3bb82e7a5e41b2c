// Three-way quicksort, stack quicksort and Timsort over fixed-size elements, and the searches.
#include "libpal/basic/sort.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"

namespace {

// Swaps two non-overlapping byte ranges through a small stack buffer.
void swap_bytes(char *a, char *b, size_t len) {
    if (a == b) return;
    unsigned char t[64];
    while (len > 0) {
        const size_t k = std::min(len, sizeof(t));
        memcpy(t, a, k);
        memcpy(a, b, k);
        memcpy(b, t, k);
        a += k;
        b += k;
        len -= k;
    }
}

// Element moves for a size known when compiling: the copies become plain loads and stores.
template <size_t N>
struct FixedElem {
    static constexpr size_t size() { return N; }
    static void swap(char *a, char *b) {
        if (a == b) return;
        unsigned char t[N];
        memcpy(t, a, N);
        memcpy(a, b, N);
        memcpy(b, t, N);
    }
    static void copy(char *dst, const char *src) { memcpy(dst, src, N); }
    // Moves the element at last to first and the elements of [first, last) up one place.
    static void rotate_up(char *first, char *last) {
        unsigned char t[N];
        memcpy(t, last, N);
        memmove(first + N, first, static_cast<size_t>(last - first));
        memcpy(first, t, N);
    }
};

// Element moves for any other size; nothing here allocates.
struct AnyElem {
    size_t n;
    size_t size() const { return n; }
    void swap(char *a, char *b) const { swap_bytes(a, b, n); }
    void copy(char *dst, const char *src) const { memcpy(dst, src, n); }
    void rotate_up(char *first, char *last) const { std::rotate(first, last, last + n); }
};

// Runs f with the element mover that fits the size.
template <class F>
decltype(auto) with_elem(size_t size, F &&f) {
    switch (size) {
        case 1:
            return f(FixedElem<1>{});
        case 2:
            return f(FixedElem<2>{});
        case 4:
            return f(FixedElem<4>{});
        case 8:
            return f(FixedElem<8>{});
        case 16:
            return f(FixedElem<16>{});
        default:
            return f(AnyElem{size});
    }
}

struct CtxCmp {
    pl_cmp_r_fn fn;
    void *ctx;
    int operator()(const void *a, const void *b) const { return fn(a, b, ctx); }
};

struct PlainCmp {
    pl_cmp_fn fn;
    int operator()(const void *a, const void *b) const { return fn(a, b); }
};

// ---- three-way quicksort -------------------------------------------------------------------

constexpr size_t kQsort3Insertion = 9;

template <class E, class C>
void qsort3(char *base, size_t n, E e, C cmp) {
    const size_t sz = e.size();
    for (;;) {
        auto at = [&](size_t i) { return base + i * sz; };
        if (n <= kQsort3Insertion) {
            for (size_t i = 1; i < n; ++i) {
                for (size_t j = i; j > 0 && cmp(at(j - 1), at(j)) > 0; --j)
                    e.swap(at(j - 1), at(j));
            }
            return;
        }
        // Median of elements 1, n/2 and n-2, parked at the end as the pivot.
        size_t lo = 1, hi = n / 2;
        const size_t far = n - 2;
        if (cmp(at(lo), at(hi)) > 0) std::swap(lo, hi);
        size_t pm = hi;
        if (cmp(at(hi), at(far)) > 0) pm = cmp(at(lo), at(far)) > 0 ? lo : far;
        e.swap(at(pm), at(n - 1));
        const char *pv = at(n - 1);

        // Bentley-McIlroy: equals collect at both ends while the scans meet in the middle.
        // The scans are bounded by each other, so a contradictory comparator cannot leave the
        // array.
        ptrdiff_t a = 0, b = 0, c = static_cast<ptrdiff_t>(n) - 2, d = c;
        for (;;) {
            int r;
            while (b <= c && (r = cmp(at(b), pv)) <= 0) {
                if (r == 0) e.swap(at(a++), at(b));
                ++b;
            }
            while (b <= c && (r = cmp(at(c), pv)) >= 0) {
                if (r == 0) e.swap(at(c), at(d--));
                --c;
            }
            // b == c only happens when the comparator answered both ways for one element;
            // counting it among the greater ones keeps the blocks apart.
            if (b >= c) {
                c = b - 1;
                break;
            }
            e.swap(at(b++), at(c--));
        }
        const auto un = static_cast<ptrdiff_t>(n);
        ptrdiff_t s = std::min(a, b - a);
        swap_bytes(base, at(b - s), static_cast<size_t>(s) * sz);
        s = std::min(d - c, un - 1 - d);
        swap_bytes(at(b), at(un - s), static_cast<size_t>(s) * sz);

        const auto nl = static_cast<size_t>(b - a);  // smaller than the pivot, at the front
        const auto ng = static_cast<size_t>(d - c);  // greater, at the back
        // Recursing only into the shorter part keeps the stack depth logarithmic whatever the
        // input.
        if (nl <= ng) {
            qsort3(base, nl, e, cmp);
            base = at(n - ng);
            n = ng;
        } else {
            qsort3(at(n - ng), ng, e, cmp);
            n = nl;
        }
    }
}

// ---- quicksort with an explicit stack ------------------------------------------------------

constexpr size_t kStackThresh = 4;  // partitions this small are left to the final insertion

template <class E, class C>
void qsort_stack(char *base, size_t n, E e, C cmp) {
    const size_t sz = e.size();
    auto at = [&](size_t i) { return base + i * sz; };
    if (n == 0) return;
    if (n > kStackThresh) {
        struct Range {
            size_t lo, hi;
        };
        // The larger part is pushed and the smaller handled next, so each entry is at most half
        // of the one below: one entry per bit of the count.
        Range stack[64];
        int top = 0;
        size_t lo = 0, hi = n - 1;
        for (;;) {
            size_t mid = lo + ((hi - lo) >> 1);
            if (cmp(at(mid), at(lo)) < 0) e.swap(at(mid), at(lo));
            if (cmp(at(hi), at(mid)) < 0) {
                e.swap(at(mid), at(hi));
                if (cmp(at(mid), at(lo)) < 0) e.swap(at(mid), at(lo));
            }
            size_t left = lo + 1, right = hi - 1;
            do {
                // The bounds only matter for a comparator that contradicts itself; a sound one
                // stops at the pivot.
                while (left < hi && cmp(at(left), at(mid)) < 0) ++left;
                while (right > lo && cmp(at(mid), at(right)) < 0) --right;
                if (left < right) {
                    e.swap(at(left), at(right));
                    if (mid == left) {
                        mid = right;
                    } else if (mid == right) {
                        mid = left;
                    }
                    ++left;
                    --right;
                } else if (left == right) {
                    ++left;
                    --right;
                    break;
                }
            } while (left <= right);

            const bool small_left = right - lo + 1 <= kStackThresh;
            const bool small_right = hi < left || hi - left + 1 <= kStackThresh;
            if (small_left && small_right) {
                if (top == 0) break;
                --top;
                lo = stack[top].lo;
                hi = stack[top].hi;
            } else if (small_left) {
                lo = left;
            } else if (small_right) {
                hi = right;
            } else if (right - lo > hi - left) {
                stack[top++] = {lo, right};
                lo = left;
            } else {
                stack[top++] = {left, hi};
                hi = right;
            }
        }
    }

    // The smallest of the first elements becomes a sentinel at the front; the partitioning left
    // the global minimum among them.
    size_t least = 0;
    const size_t thresh = std::min(n - 1, kStackThresh);
    for (size_t i = 1; i <= thresh; ++i) {
        if (cmp(at(i), at(least)) < 0) least = i;
    }
    if (least != 0) e.swap(at(least), base);
    for (size_t run = 2; run < n; ++run) {
        size_t pos = run;
        // The index bound keeps a contradictory comparator from walking past the front.
        while (pos > 0 && cmp(at(run), at(pos - 1)) < 0) --pos;
        if (pos != run) e.rotate_up(at(pos), at(run));
    }
}

// ---- Timsort -------------------------------------------------------------------------------

constexpr size_t kMinMerge = 32;
constexpr size_t kMinGallop = 7;
constexpr size_t kInitialTmp = 256;
constexpr int kMaxRuns = 85;

template <class E, class C>
class TimSort {
  public:
    TimSort(char *base, size_t n, E e, C cmp) : base_(base), n_(n), e_(e), cmp_(cmp) {}
    ~TimSort() { os_free(tmp_); }
    TimSort(const TimSort &) = delete;
    TimSort &operator=(const TimSort &) = delete;

    int sort() {
        if (n_ < 2 || sz() == 0) return 0;
        if (n_ < kMinMerge) {
            binary_insertion(0, n_, count_run(0, n_));
            return 0;
        }
        const size_t minrun = min_run(n_);
        tmp_cap_ = n_ < 2 * kInitialTmp ? n_ / 2 : kInitialTmp;
        tmp_ = static_cast<char *>(os_malloc(tmp_cap_ * sz()));
        if (tmp_ == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        size_t lo = 0;
        while (lo < n_) {
            size_t r = count_run(lo, n_);
            if (r < minrun) {
                const size_t force = std::min(n_ - lo, minrun);
                binary_insertion(lo, lo + force, lo + r);
                r = force;
            }
            // Runs grow at least like Fibonacci numbers down the stack, so 85 entries cover any
            // count that fits in memory.
            if (top_ == kMaxRuns) {
                errno = EINVAL;
                return -1;
            }
            runs_[top_++] = {lo, r};
            if (merge_collapse() < 0) return -1;
            lo += r;
        }
        return merge_force_collapse();
    }

  private:
    struct Run {
        size_t start, len;
    };

    size_t sz() const { return e_.size(); }
    char *at(ptrdiff_t i) const { return base_ + i * static_cast<ptrdiff_t>(sz()); }
    char *tp(ptrdiff_t i) const { return tmp_ + i * static_cast<ptrdiff_t>(sz()); }
    bool lt(const char *a, const char *b) const { return cmp_(a, b) < 0; }
    void copy_n(char *dst, const char *src, size_t k) const { memcpy(dst, src, k * sz()); }
    void move_n(char *dst, const char *src, size_t k) const { memmove(dst, src, k * sz()); }

    // Runs of 16 to 32 elements, chosen so that the count splits into nearly equal runs.
    static size_t min_run(size_t n) {
        size_t r = 0;
        while (n >= kMinMerge) {
            r |= n & 1;
            n >>= 1;
        }
        return n + r;
    }

    // Length of the run at lo; a strictly descending run is reversed in place, which keeps
    // the sort stable because no two of its elements are equal.
    size_t count_run(size_t lo, size_t hi) {
        size_t r = lo + 1;
        if (r == hi) return 1;
        if (lt(at(r), at(lo))) {
            ++r;
            while (r < hi && lt(at(r), at(r - 1))) ++r;
            for (size_t i = lo, j = r - 1; i < j; ++i, --j) e_.swap(at(i), at(j));
        } else {
            ++r;
            while (r < hi && !lt(at(r), at(r - 1))) ++r;
        }
        return r - lo;
    }

    // Sorts [lo, hi) whose prefix [lo, start) is already sorted; each element goes after its
    // equals.
    void binary_insertion(size_t lo, size_t hi, size_t start) {
        for (size_t i = std::max(start, lo + 1); i < hi; ++i) {
            size_t l = lo, r = i;
            while (l < r) {
                const size_t m = l + ((r - l) >> 1);
                if (lt(at(i), at(m))) {
                    r = m;
                } else {
                    l = m + 1;
                }
            }
            if (l < i) e_.rotate_up(at(l), at(i));
        }
    }

    // First k in [0, n] with p[k-1] < key <= p[k], probing outwards from hint.
    size_t gallop_left(const char *key, const char *p, size_t n, size_t hint) const {
        auto el = [&](ptrdiff_t i) { return p + i * static_cast<ptrdiff_t>(sz()); };
        const auto h = static_cast<ptrdiff_t>(hint);
        ptrdiff_t ofs = 1, last = 0;
        if (lt(el(h), key)) {
            const ptrdiff_t maxofs = static_cast<ptrdiff_t>(n) - h;
            while (ofs < maxofs && lt(el(h + ofs), key)) {
                last = ofs;
                ofs = (ofs << 1) + 1;
            }
            ofs = std::min(ofs, maxofs);
            last += h;
            ofs += h;
        } else {
            const ptrdiff_t maxofs = h + 1;
            while (ofs < maxofs && !lt(el(h - ofs), key)) {
                last = ofs;
                ofs = (ofs << 1) + 1;
            }
            ofs = std::min(ofs, maxofs);
            const ptrdiff_t k = last;
            last = h - ofs;
            ofs = h - k;
        }
        // Now p[last] < key <= p[ofs]; bisect what lies between.
        ++last;
        while (last < ofs) {
            const ptrdiff_t m = last + ((ofs - last) >> 1);
            if (lt(el(m), key)) {
                last = m + 1;
            } else {
                ofs = m;
            }
        }
        return static_cast<size_t>(ofs);
    }

    // First k in [0, n] with p[k-1] <= key < p[k], probing outwards from hint.
    size_t gallop_right(const char *key, const char *p, size_t n, size_t hint) const {
        auto el = [&](ptrdiff_t i) { return p + i * static_cast<ptrdiff_t>(sz()); };
        const auto h = static_cast<ptrdiff_t>(hint);
        ptrdiff_t ofs = 1, last = 0;
        if (lt(key, el(h))) {
            const ptrdiff_t maxofs = h + 1;
            while (ofs < maxofs && lt(key, el(h - ofs))) {
                last = ofs;
                ofs = (ofs << 1) + 1;
            }
            ofs = std::min(ofs, maxofs);
            const ptrdiff_t k = last;
            last = h - ofs;
            ofs = h - k;
        } else {
            const ptrdiff_t maxofs = static_cast<ptrdiff_t>(n) - h;
            while (ofs < maxofs && !lt(key, el(h + ofs))) {
                last = ofs;
                ofs = (ofs << 1) + 1;
            }
            ofs = std::min(ofs, maxofs);
            last += h;
            ofs += h;
        }
        ++last;
        while (last < ofs) {
            const ptrdiff_t m = last + ((ofs - last) >> 1);
            if (lt(key, el(m))) {
                ofs = m;
            } else {
                last = m + 1;
            }
        }
        return static_cast<size_t>(ofs);
    }

    // Makes room for need elements in the merge memory: the next power of two, capped at half
    // the count (the shorter of two runs never needs more).
    bool ensure_tmp(size_t need) {
        if (need <= tmp_cap_) return true;
        size_t cap = std::bit_ceil(need);
        if (cap > n_ / 2) cap = n_ / 2;
        if (cap < need) cap = need;
        os_free(tmp_);
        tmp_ = static_cast<char *>(os_malloc(cap * sz()));
        if (tmp_ == nullptr) {
            tmp_cap_ = 0;
            errno = ENOMEM;
            return false;
        }
        tmp_cap_ = cap;
        return true;
    }

    int merge_collapse() {
        while (top_ > 1) {
            int i = top_ - 2;  // B; A below it, C on top
            const bool a_small = i > 0 && runs_[i - 1].len <= runs_[i].len + runs_[i + 1].len;
            const bool d_small = i > 1 && runs_[i - 2].len <= runs_[i - 1].len + runs_[i].len;
            if (a_small || d_small) {
                if (runs_[i - 1].len < runs_[i + 1].len) --i;
            } else if (runs_[i].len > runs_[i + 1].len) {
                break;
            }
            if (merge_at(i) < 0) return -1;
        }
        return 0;
    }

    int merge_force_collapse() {
        while (top_ > 1) {
            int i = top_ - 2;
            if (i > 0 && runs_[i - 1].len < runs_[i + 1].len) --i;
            if (merge_at(i) < 0) return -1;
        }
        return 0;
    }

    // Merges runs i and i + 1 of the stack.
    int merge_at(int i) {
        size_t sa = runs_[i].start, na = runs_[i].len;
        const size_t sb = runs_[i + 1].start;
        size_t nb = runs_[i + 1].len;
        runs_[i].len = na + nb;
        if (i == top_ - 3) runs_[i + 1] = runs_[i + 2];
        --top_;

        // Elements of A not above B's first, and of B not below A's last, are already home.
        const size_t k = gallop_right(at(sb), at(sa), na, 0);
        sa += k;
        na -= k;
        if (na == 0) return 0;
        nb = gallop_left(at(sa + na - 1), at(sb), nb, nb - 1);
        if (nb == 0) return 0;
        return na <= nb ? merge_lo(sa, na, sb, nb) : merge_hi(sa, na, sb, nb);
    }

    // Merges A = [sa, sa + na) with B right after it, na <= nb, copying A aside and filling
    // from the front. A's last element belongs at the very end.
    int merge_lo(size_t sa, size_t na, size_t sb, size_t nb) {
        if (!ensure_tmp(na)) return -1;
        copy_n(tmp_, at(sa), na);
        size_t dest = sa, a = 0, b = sb, mg = min_gallop_, acount = 0, bcount = 0, k = 0;

        e_.copy(at(dest++), at(b++));
        if (--nb == 0) goto succeed;
        if (na == 1) goto copy_b;
        for (;;) {
            acount = bcount = 0;
            for (;;) {
                if (lt(at(b), tp(a))) {
                    e_.copy(at(dest++), at(b++));
                    ++bcount;
                    acount = 0;
                    if (--nb == 0) goto succeed;
                    if (bcount >= mg) break;
                } else {
                    e_.copy(at(dest++), tp(a++));
                    ++acount;
                    bcount = 0;
                    if (--na == 1) goto copy_b;
                    if (acount >= mg) break;
                }
            }
            // One side keeps winning: gallop, and make galloping easier to enter again.
            ++mg;
            do {
                mg -= mg > 1;
                min_gallop_ = mg;
                k = acount = gallop_right(at(b), tp(a), na, 0);
                if (k != 0) {
                    copy_n(at(dest), tp(a), k);
                    dest += k;
                    a += k;
                    na -= k;
                    if (na == 1) goto copy_b;
                    if (na == 0) goto contradiction;
                }
                e_.copy(at(dest++), at(b++));
                if (--nb == 0) goto succeed;
                k = bcount = gallop_left(tp(a), at(b), nb, 0);
                if (k != 0) {
                    move_n(at(dest), at(b), k);
                    dest += k;
                    b += k;
                    nb -= k;
                    if (nb == 0) goto succeed;
                }
                e_.copy(at(dest++), tp(a++));
                if (--na == 1) goto copy_b;
            } while (acount >= kMinGallop || bcount >= kMinGallop);
            ++mg;
            min_gallop_ = mg;
        }
    succeed:
        if (na != 0) copy_n(at(dest), tp(a), na);
        return 0;
    copy_b:
        move_n(at(dest), at(b), nb);
        e_.copy(at(dest + nb), tp(a));
        return 0;
    contradiction:
        // All of A is placed and the rest of B is already where it belongs: nothing is lost.
        errno = EINVAL;
        return -1;
    }

    // Merges A = [sa, sa + na) with B = [sb, sb + nb), nb <= na, copying B aside and filling
    // from the back. B's first element belongs at the very front.
    int merge_hi(size_t sa, size_t na, size_t sb, size_t nb) {
        if (!ensure_tmp(nb)) return -1;
        copy_n(tmp_, at(sb), nb);
        ptrdiff_t dest = static_cast<ptrdiff_t>(sb + nb) - 1;
        ptrdiff_t a = static_cast<ptrdiff_t>(sa + na) - 1;
        ptrdiff_t b = static_cast<ptrdiff_t>(nb) - 1;
        size_t mg = min_gallop_, acount = 0, bcount = 0, k = 0;

        e_.copy(at(dest--), at(a--));
        if (--na == 0) goto succeed;
        if (nb == 1) goto copy_a;
        for (;;) {
            acount = bcount = 0;
            for (;;) {
                if (lt(tp(b), at(a))) {
                    e_.copy(at(dest--), at(a--));
                    ++acount;
                    bcount = 0;
                    if (--na == 0) goto succeed;
                    if (acount >= mg) break;
                } else {
                    e_.copy(at(dest--), tp(b--));
                    ++bcount;
                    acount = 0;
                    if (--nb == 1) goto copy_a;
                    if (bcount >= mg) break;
                }
            }
            ++mg;
            do {
                mg -= mg > 1;
                min_gallop_ = mg;
                k = acount = na - gallop_right(tp(b), at(sa), na, na - 1);
                if (k != 0) {
                    dest -= static_cast<ptrdiff_t>(k);
                    a -= static_cast<ptrdiff_t>(k);
                    move_n(at(dest + 1), at(a + 1), k);
                    na -= k;
                    if (na == 0) goto succeed;
                }
                e_.copy(at(dest--), tp(b--));
                if (--nb == 1) goto copy_a;
                k = bcount = nb - gallop_left(at(a), tmp_, nb, nb - 1);
                if (k != 0) {
                    dest -= static_cast<ptrdiff_t>(k);
                    b -= static_cast<ptrdiff_t>(k);
                    copy_n(at(dest + 1), tp(b + 1), k);
                    nb -= k;
                    if (nb == 1) goto copy_a;
                    if (nb == 0) goto contradiction;
                }
                e_.copy(at(dest--), at(a--));
                if (--na == 0) goto succeed;
            } while (acount >= kMinGallop || bcount >= kMinGallop);
            ++mg;
            min_gallop_ = mg;
        }
    succeed:
        if (nb != 0) copy_n(at(dest - static_cast<ptrdiff_t>(nb) + 1), tmp_, nb);
        return 0;
    copy_a:
        dest -= static_cast<ptrdiff_t>(na);
        a -= static_cast<ptrdiff_t>(na);
        move_n(at(dest + 1), at(a + 1), na);
        e_.copy(at(dest), tp(b));
        return 0;
    contradiction:
        errno = EINVAL;
        return -1;
    }

    char *base_;
    size_t n_;
    E e_;
    C cmp_;
    char *tmp_ = nullptr;
    size_t tmp_cap_ = 0;
    size_t min_gallop_ = kMinGallop;
    Run runs_[kMaxRuns] = {};
    int top_ = 0;
};

// ---- searches ------------------------------------------------------------------------------

template <class C>
int64_t bsearch_imp(const void *key, const void *base, size_t count, size_t size, C cmp) {
    const auto *lo = static_cast<const char *>(base);
    size_t n = count;
    while (n > 0) {
        const size_t half = n / 2;
        const char *p = lo + half * size;
        const int r = cmp(key, p);
        if (r < 0) {
            n = half;
        } else if (r == 0) {
            return (p - static_cast<const char *>(base)) / static_cast<ptrdiff_t>(size);
        } else {
            lo = p + size;
            n -= half + 1;
        }
    }
    return -1;
}

template <class C>
int64_t lsearch_imp(const void *key, const void *base, size_t count, size_t size, C cmp) {
    const auto *p = static_cast<const char *>(base);
    for (size_t i = 0; i < count; ++i) {
        if (cmp(key, p + i * size) == 0) return static_cast<int64_t>(i);
    }
    return -1;
}

template <class C>
size_t count_imp(const void *key, const void *base, size_t count, size_t size, C cmp) {
    const auto *p = static_cast<const char *>(base);
    size_t found = 0;
    for (size_t i = 0; i < count; ++i) found += cmp(key, p + i * size) == 0;
    return found;
}

}  // namespace

int pl_cmp_ctx_call(const pl_cmp_ctx *c, const void *a, const void *b) {
    return c->cmp(a, b, c->ctx);
}

void pl_qsort3_r(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx) {
    if (count < 2 || size == 0) return;
    with_elem(size, [&](auto e) { qsort3(static_cast<char *>(base), count, e, CtxCmp{cmp, ctx}); });
}

void pl_qsort_stack_r(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx) {
    if (count < 2 || size == 0) return;
    with_elem(size, [&](auto e) {
        qsort_stack(static_cast<char *>(base), count, e, CtxCmp{cmp, ctx});
    });
}

int pl_timsort_r(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx) {
    return with_elem(size, [&](auto e) {
        return TimSort(static_cast<char *>(base), count, e, CtxCmp{cmp, ctx}).sort();
    });
}

void *pl_nosort_r(void *base, size_t, size_t, pl_cmp_r_fn, void *) {
    return base;
}

int pl_qsort_r(int algo, void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx) {
    switch (algo) {
        case PL_SORT_NONE:
            pl_nosort_r(base, count, size, cmp, ctx);
            return 0;
        case PL_SORT_QSORT3:
            pl_qsort3_r(base, count, size, cmp, ctx);
            return 0;
        case PL_SORT_STACK:
            pl_qsort_stack_r(base, count, size, cmp, ctx);
            return 0;
        case PL_SORT_TIMSORT:
            return pl_timsort_r(base, count, size, cmp, ctx);
        default:
            PL_LOG(LOG2_CRIT, "pal", "type=%d invalid type", algo);
            return -1;
    }
}

void pl_qsort(void *base, size_t count, size_t size, pl_cmp_fn cmp) {
    if (count < 2 || size == 0) return;
    with_elem(size, [&](auto e) { qsort3(static_cast<char *>(base), count, e, PlainCmp{cmp}); });
}

int pl_sort_check(const void *base, size_t count, size_t size, pl_cmp_fn cmp) {
    const auto *p = static_cast<const char *>(base);
    bool rising = false, falling = false;
    for (size_t i = 1; i < count; ++i) {
        const int r = cmp(p + (i - 1) * size, p + i * size);
        rising |= r < 0;
        falling |= r > 0;
        if (rising && falling) return PL_SORT_UNSORTED;
    }
    if (rising) return PL_SORT_ASCENDING;
    if (falling) return PL_SORT_DESCENDING;
    return PL_SORT_ALL_EQUAL;
}

size_t pl_unique(void *base, size_t count, size_t size, pl_cmp_fn cmp) {
    if (count < 2) return count;
    auto *p = static_cast<char *>(base);
    size_t w = 0;
    for (size_t i = 1; i < count; ++i) {
        if (cmp(p + w * size, p + i * size) != 0) {
            ++w;
            // Swapped, not copied over: the dropped duplicates stay in the array.
            if (w != i) swap_bytes(p + w * size, p + i * size, size);
        }
    }
    return w + 1;
}

int pl_is_unique(const void *base, size_t count, size_t size, pl_cmp_fn cmp) {
    if (count < 2) return 1;
    // A sorted copy puts equal elements side by side without touching the caller's order.
    auto *copy = static_cast<char *>(os_memdup(base, count * size));
    if (copy == nullptr) return -1;
    pl_qsort(copy, count, size, cmp);
    int unique = 1;
    for (size_t i = 1; i < count && unique; ++i) {
        if (cmp(copy + (i - 1) * size, copy + i * size) == 0) unique = 0;
    }
    os_free(copy);
    return unique;
}

int64_t pl_bsearch_r(const void *key, const void *base, size_t count, size_t size, pl_cmp_r_fn cmp,
                     void *ctx) {
    return bsearch_imp(key, base, count, size, CtxCmp{cmp, ctx});
}

int64_t pl_bsearch(const void *key, const void *base, size_t count, size_t size, pl_cmp_fn cmp) {
    return bsearch_imp(key, base, count, size, PlainCmp{cmp});
}

int64_t pl_lsearch_r(const void *key, const void *base, size_t count, size_t size, pl_cmp_r_fn cmp,
                     void *ctx) {
    return lsearch_imp(key, base, count, size, CtxCmp{cmp, ctx});
}

int64_t pl_lsearch(const void *key, const void *base, size_t count, size_t size, pl_cmp_fn cmp) {
    return lsearch_imp(key, base, count, size, PlainCmp{cmp});
}

size_t pl_count_r(const void *key, const void *base, size_t count, size_t size, pl_cmp_r_fn cmp,
                  void *ctx) {
    return count_imp(key, base, count, size, CtxCmp{cmp, ctx});
}

size_t pl_count(const void *key, const void *base, size_t count, size_t size, pl_cmp_fn cmp) {
    return count_imp(key, base, count, size, PlainCmp{cmp});
}

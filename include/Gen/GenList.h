// Singly linked lists of the foundation library, process-local and used from
// one thread. Three families:
//   GenList<T>   simple queue/stack of element copies (mPush, mEndPush, mPop)
//   GenOList<T>  object list: cells hold copies; concatenation, ordered
//                insertion, insertion sort, indexing, deletion by comparison
//   GenPList<T>  pointer list: cells hold pointers to heap elements that the
//                list destroys only in freePtr, deletePtr, deleteNth, its
//                destructor and when append/appendHead release a second list
// Every list keeps head, tail and length; end-push, append and pop are
// constant time. Nothing here logs or writes errorData: the only failure is
// a cell that cannot be allocated, reported by uFalse.
//
// Each family is written once as a template; an instance is declared with
// GEN_LIST_DECLARE / GEN_OLIST_DECLARE / GEN_PLIST_DECLARE(List, Cons, T),
// giving the list class `List` and its cell class `Cons`.
#ifndef VORM_GENLIST_H
#define VORM_GENLIST_H

#include "GenElem.h"
#include "GenType.h"
#include "GenUtil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

// ---------------------------------------------------------------------------
// GenList: simple list
// ---------------------------------------------------------------------------

template <class T> class GenListCons {
  public:
    GenListCons() : mCdr(nullptr), mCar() {}
    GenListCons* mCdr;
    T mCar;
};

template <class T> class GenList {
  public:
    typedef GenListCons<T> Cons;

    GenList() : mHead(nullptr), mTail(nullptr), mLength(0) {}
    ~GenList() { mFree(); }
    GenList(const GenList&) = delete;
    GenList& operator=(const GenList&) = delete;

    Boolean mPush(T* base) {
        Cons* c = new (std::nothrow) Cons();
        if (c == nullptr)
            return uFalse;
        GenElemCopy<T>::copyIn(&c->mCar, base);
        c->mCdr = mHead;
        mHead = c;
        if (mTail == nullptr)
            mTail = c;
        mLength++;
        return uTrue;
    }
    Boolean mEndPush(T* base) {
        Cons* c = new (std::nothrow) Cons();
        if (c == nullptr)
            return uFalse;
        GenElemCopy<T>::copyIn(&c->mCar, base);
        if (mTail == nullptr)
            mHead = c;
        else
            mTail->mCdr = c;
        mTail = c;
        mLength++;
        return uTrue;
    }
    Boolean mPop(T* base) {
        Cons* c = mHead;
        if (c == nullptr)
            return uFalse;
        mHead = c->mCdr;
        if (mHead == nullptr)
            mTail = nullptr;
        if (mLength > 0)
            mLength--;
        GenElemCopy<T>::moveOut(base, &c->mCar);
        delete c;
        return uTrue;
    }
    void mFree() {
        Cons* c = mHead;
        while (c != nullptr) {
            Cons* n = c->mCdr;
            delete c;
            c = n;
        }
        mInit();
    }
    // For list memory that was never constructed: forgets, releases nothing.
    void mInit() {
        mHead = nullptr;
        mTail = nullptr;
        mLength = 0;
    }

    Cons* mHead;
    Cons* mTail;
    xi32 mLength;
};

// ---------------------------------------------------------------------------
// Shared pieces of the object and pointer lists
// ---------------------------------------------------------------------------

namespace genlist_detail {

// Re-links cell c by the insertion rule: walk from the head while
// comp(new, e) is uTrue and link c before the first e where it is not.
template <class L, class C, class F> void linkByRule(L* l, C* c, F comp) {
    C* prev = nullptr;
    C* e = l->head;
    while (e != nullptr && comp(c, e) == uTrue) {
        prev = e;
        e = e->cdr;
    }
    c->cdr = e;
    if (prev == nullptr)
        l->head = c;
    else
        prev->cdr = c;
    if (e == nullptr)
        l->tail = c;
}

template <class L, class C, class F> void sortCells(L* l, F comp) {
    C* rest = l->head;
    l->head = nullptr;
    l->tail = nullptr;
    while (rest != nullptr) {
        C* c = rest;
        rest = rest->cdr;
        linkByRule(l, c, comp);
    }
}

// Unlinks every cell for which match(cell) holds (all of them, or the first
// only), handing each to drop(cell); returns how many went.
template <class L, class C, class M, class D>
xi32 unlinkMatches(L* l, M match, D drop, bool firstOnly) {
    xi32 n = 0;
    C* prev = nullptr;
    C* c = l->head;
    while (c != nullptr) {
        C* next = c->cdr;
        if (match(c)) {
            if (prev == nullptr)
                l->head = next;
            else
                prev->cdr = next;
            if (l->tail == c)
                l->tail = prev;
            if (l->length > 0)
                l->length--;
            drop(c);
            n++;
            if (firstOnly)
                break;
        } else {
            prev = c;
        }
        c = next;
    }
    return n;
}

template <class L, class C> C* cellAt(L* l, int nth, C** prevOut) {
    if (nth < 0)
        return nullptr;
    C* prev = nullptr;
    C* c = l->head;
    for (int i = 0; c != nullptr && i < nth; i++) {
        prev = c;
        c = c->cdr;
    }
    if (prevOut != nullptr)
        *prevOut = prev;
    return c;
}

// Moves the cells of s behind (or in front of) l; s is left empty.
template <class L> void splice(L* l, L* s, bool atHead) {
    if (atHead) {
        s->tail->cdr = l->head;
        l->head = s->head;
        if (l->tail == nullptr)
            l->tail = s->tail;
    } else {
        if (l->tail == nullptr)
            l->head = s->head;
        else
            l->tail->cdr = s->head;
        l->tail = s->tail;
    }
    l->length += s->length;
    s->head = nullptr;
    s->tail = nullptr;
    s->length = 0;
}

} // namespace genlist_detail

// ---------------------------------------------------------------------------
// GenOList: object list
// ---------------------------------------------------------------------------

template <class T> class GenOCons {
  public:
    GenOCons() : cdr(nullptr), car() {}
    GenOCons* cdr;
    T car;
};

template <class T> class GenOList {
  public:
    typedef GenOCons<T> Cons;
    typedef Boolean (*genListDataComp)(T*, T*);

    GenOList() : head(nullptr), tail(nullptr), length(0) {}
    ~GenOList() { freeMember(); }
    GenOList(const GenOList&) = delete;
    GenOList& operator=(const GenOList&) = delete;

    Boolean push(T* base) {
        Cons* c = newCell(base);
        if (c == nullptr)
            return uFalse;
        c->cdr = head;
        head = c;
        if (tail == nullptr)
            tail = c;
        length++;
        return uTrue;
    }
    Boolean endPush(T* base) {
        Cons* c = newCell(base);
        if (c == nullptr)
            return uFalse;
        if (tail == nullptr)
            head = c;
        else
            tail->cdr = c;
        tail = c;
        length++;
        return uTrue;
    }
    Boolean pop(T* base) {
        Cons* c = head;
        if (c == nullptr)
            return uFalse;
        head = c->cdr;
        if (head == nullptr)
            tail = nullptr;
        if (length > 0)
            length--;
        GenElemCopy<T>::moveOut(base, &c->car);
        delete c;
        return uTrue;
    }
    // Takes over secondList's cells and releases the object (a heap object).
    void append(GenOList* secondList) { concat(secondList, false); }
    void appendHead(GenOList* secondList) { concat(secondList, true); }

    static Boolean carEqual(T* car, T* base) { return car == base ? uTrue : uFalse; }
    static void carAssign(T* car, T* base) { GenElemCopy<T>::copyIn(car, base); }

    void freeMember() {
        Cons* c = head;
        while (c != nullptr) {
            Cons* n = c->cdr;
            delete c;
            c = n;
        }
        init();
    }
    Boolean nth(T** base, int nth) {
        Cons* c = genlist_detail::cellAt<GenOList, Cons>(this, nth, nullptr);
        if (c == nullptr)
            return uFalse;
        *base = &c->car;
        return uTrue;
    }
    Boolean insert(T* base, genListDataComp comp) {
        Cons* c = newCell(base);
        if (c == nullptr)
            return uFalse;
        genlist_detail::linkByRule(this, c,
                                   [comp](Cons* a, Cons* b) { return comp(&a->car, &b->car); });
        length++;
        return uTrue;
    }
    Boolean deleteObj(T* base, genListDataComp comp) { return deleteMatches(base, comp, false); }
    Boolean deleteFirstMatch(T* base, genListDataComp comp) {
        return deleteMatches(base, comp, true);
    }
    Boolean sort(genListDataComp comp) {
        genlist_detail::sortCells<GenOList, Cons>(
            this, [comp](Cons* a, Cons* b) { return comp(&a->car, &b->car); });
        return uTrue;
    }
    void init() {
        head = nullptr;
        tail = nullptr;
        length = 0;
    }

    Cons* head;
    Cons* tail;
    xi32 length;

  private:
    static Cons* newCell(T* base) {
        Cons* c = new (std::nothrow) Cons();
        if (c != nullptr)
            GenElemCopy<T>::copyIn(&c->car, base);
        return c;
    }
    void concat(GenOList* s, bool atHead) {
        if (s == nullptr)
            return;
        if (s->length != 0 && s->head != nullptr)
            genlist_detail::splice(this, s, atHead);
        delete s; // releases any cells it still holds
    }
    Boolean deleteMatches(T* base, genListDataComp comp, bool firstOnly) {
        if (head == nullptr)
            return uFalse;
        xi32 n = genlist_detail::unlinkMatches<GenOList, Cons>(
            this, [base, comp](Cons* c) { return comp(&c->car, base) == uTrue; },
            [](Cons* c) { delete c; }, firstOnly);
        return n > 0 ? uTrue : uFalse;
    }
};

// ---------------------------------------------------------------------------
// GenPList: pointer list
// ---------------------------------------------------------------------------

template <class T> class GenPCons {
  public:
    GenPCons() : cdr(nullptr), car(nullptr) {}
    GenPCons* cdr;
    T* car;
};

template <class T> class GenPList {
  public:
    typedef GenPCons<T> Cons;
    typedef Boolean (*genListDataComp)(T*, T*);

    GenPList() : head(nullptr), tail(nullptr), length(0) {}
    ~GenPList() { freePtr(); }
    GenPList(const GenPList&) = delete;
    GenPList& operator=(const GenPList&) = delete;

    Boolean push(T** base) {
        Cons* c = new (std::nothrow) Cons();
        if (c == nullptr)
            return uFalse;
        c->car = *base;
        c->cdr = head;
        head = c;
        if (tail == nullptr)
            tail = c;
        length++;
        return uTrue;
    }
    Boolean endPush(T** base) {
        Cons* c = new (std::nothrow) Cons();
        if (c == nullptr)
            return uFalse;
        c->car = *base;
        if (tail == nullptr)
            head = c;
        else
            tail->cdr = c;
        tail = c;
        length++;
        return uTrue;
    }
    // Hands the head element over to the caller; it is not destroyed.
    Boolean pop(T** base) {
        Cons* c = head;
        if (c == nullptr)
            return uFalse;
        head = c->cdr;
        if (head == nullptr)
            tail = nullptr;
        if (length > 0)
            length--;
        *base = c->car;
        delete c;
        return uTrue;
    }
    void append(GenPList* secondList) { concat(secondList, false); }
    void appendHead(GenPList* secondList) { concat(secondList, true); }

    static Boolean carEqual(T** car, T** base) { return *car == *base ? uTrue : uFalse; }
    static void carAssign(T** car, T** base) { *car = *base; }

    // Destroys every element once, even one that several cells hold.
    void freePtr() {
        xi32 n = 0;
        for (Cons* c = head; c != nullptr; c = c->cdr)
            n++;
        T** ptrs = n > 0 ? new (std::nothrow) T*[n] : nullptr;
        if (ptrs != nullptr) {
            xi32 k = 0;
            for (Cons* c = head; c != nullptr; c = c->cdr)
                ptrs[k++] = c->car;
            std::sort(ptrs, ptrs + k, std::less<T*>());
            T** end = std::unique(ptrs, ptrs + k);
            for (T** p = ptrs; p != end; ++p)
                delete *p;
            delete[] ptrs;
            freePtrOnly();
            return;
        }
        // No room for the sorted copy: destroy as the cells go, skipping a
        // pointer that a later cell still holds.
        while (head != nullptr) {
            Cons* c = head;
            head = c->cdr;
            if (c->car != nullptr && !heldFrom(head, c->car))
                delete c->car;
            delete c;
        }
        init();
    }
    void freePtrOnly() {
        Cons* c = head;
        while (c != nullptr) {
            Cons* n = c->cdr;
            delete c;
            c = n;
        }
        init();
    }
    Boolean nth(T** base, int nth) {
        Cons* c = genlist_detail::cellAt<GenPList, Cons>(this, nth, nullptr);
        if (c == nullptr)
            return uFalse;
        *base = c->car;
        return uTrue;
    }
    Boolean deletePtr(T** base) { return deleteHolding(base, true); }
    Boolean deletePtrOnly(T** base) { return deleteHolding(base, false); }
    // Removes cell `nth` and destroys its element, unless another cell of
    // the list still holds the same element.
    Boolean deleteNth(int nth) {
        Cons* prev = nullptr;
        Cons* c = genlist_detail::cellAt<GenPList, Cons>(this, nth, &prev);
        if (c == nullptr)
            return uFalse;
        if (prev == nullptr)
            head = c->cdr;
        else
            prev->cdr = c->cdr;
        if (tail == c)
            tail = prev;
        if (length > 0)
            length--;
        if (!heldFrom(head, c->car))
            delete c->car;
        delete c;
        return uTrue;
    }
    Boolean sort(genListDataComp comp) {
        genlist_detail::sortCells<GenPList, Cons>(
            this, [comp](Cons* a, Cons* b) { return comp(a->car, b->car); });
        return uTrue;
    }
    void init() {
        head = nullptr;
        tail = nullptr;
        length = 0;
    }

    Cons* head;
    Cons* tail;
    xi32 length;

  private:
    static bool heldFrom(Cons* c, T* p) {
        for (; c != nullptr; c = c->cdr)
            if (c->car == p)
                return true;
        return false;
    }
    void concat(GenPList* s, bool atHead) {
        if (s == nullptr)
            return;
        if (s->length != 0 && s->head != nullptr)
            genlist_detail::splice(this, s, atHead);
        delete s; // destroys any cells and elements it still holds
    }
    Boolean deleteHolding(T** base, bool destroy) {
        if (head == nullptr)
            return uFalse;
        T* p = *base;
        xi32 n = genlist_detail::unlinkMatches<GenPList, Cons>(
            this, [p](Cons* c) { return c->car == p; }, [](Cons* c) { delete c; }, false);
        if (n == 0)
            return uFalse;
        if (destroy)
            delete p;
        return uTrue;
    }
};

#define GEN_LIST_DECLARE(List, Cons, T)                                                            \
    typedef GenList<T> List;                                                                       \
    typedef GenListCons<T> Cons
#define GEN_OLIST_DECLARE(List, Cons, T)                                                           \
    typedef GenOList<T> List;                                                                      \
    typedef GenOCons<T> Cons
#define GEN_PLIST_DECLARE(List, Cons, T)                                                           \
    typedef GenPList<T> List;                                                                      \
    typedef GenPCons<T> Cons

// The library's sample instances.
GEN_LIST_DECLARE(GenUIntList, GenUIntCons, GenUInt);
GEN_OLIST_DECLARE(GenUIntOList, GenUIntOCons, GenUInt);
GEN_OLIST_DECLARE(GenStringOList, GenStringOCons, GenString);
GEN_PLIST_DECLARE(GenUIntPList, GenUIntPCons, GenUInt);
GEN_PLIST_DECLARE(GenStringPList, GenStringPCons, GenString);

#endif

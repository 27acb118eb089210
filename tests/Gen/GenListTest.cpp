/*
 * Drives the linked lists of GenList.h: the simple GenUIntList, the lists that hold elements by
 * value and those that hold pointers. The helpers values and pvalues walk from the head and also
 * check tail and length, so comparing contents through them tests the list's bookkeeping too.
 * Insertion, sorting and matching take a comparison function, several of which stand at the top.
 * For pointer lists, g_live tells which calls destroy an element and which hand it back to the
 * caller.
 */
#include "GenList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Gives ascending order, both as the rule for insert and as the comparison for sort.
Boolean notSmaller(GenUInt* a, GenUInt* b) {
    return a->mVal >= b->mVal ? uTrue : uFalse;
}
Boolean alwaysTrue(GenUInt*, GenUInt*) {
    return uTrue;
}
Boolean alwaysFalse(GenUInt*, GenUInt*) {
    return uFalse;
}
Boolean sameVal(GenUInt* a, GenUInt* b) {
    return a->mVal == b->mVal ? uTrue : uFalse;
}

// Values from head to tail; also checks that tail and length agree.
template <class L> std::vector<xui32> values(L& l) {
    std::vector<xui32> v;
    // Starting from head makes last null for an empty list, which is what tail must be then.
    auto* last = l.head;
    for (auto* c = l.head; c != nullptr; c = c->cdr) {
        v.push_back(c->car.mVal);
        last = c;
    }
    EXPECT_EQ(l.tail, last);
    EXPECT_EQ(l.length, (xi32)v.size());
    return v;
}

std::vector<xui32> pvalues(GenUIntPList& l) {
    std::vector<xui32> v;
    GenUIntPCons* last = l.head;
    for (auto* c = l.head; c != nullptr; c = c->cdr) {
        // Here car is a pointer to the element, which is why values cannot serve this list.
        v.push_back(c->car->mVal);
        last = c;
    }
    EXPECT_EQ(l.tail, last);
    EXPECT_EQ(l.length, (xi32)v.size());
    return v;
}

// The caller owns the returned list and must delete it or pass it to append or appendHead, which
// release it.
GenUIntOList* olist(std::vector<xui32> v) {
    auto* l = new GenUIntOList;
    for (xui32 x : v) {
        GenUInt u(x);
        l->endPush(&u);
    }
    return l;
}

// Counts live tracked elements of the pointer list tests.
int g_live = 0;
struct Tracked {
    explicit Tracked(int v) : mVal(v) { g_live++; }
    ~Tracked() { g_live--; }
    int mVal;
};
GEN_PLIST_DECLARE(TrackedList, TrackedCons, Tracked);

} // namespace

TEST(GenList, SimpleListQueueAndStack) {
    GenUIntList l;
    GenUInt out(77);
    EXPECT_EQ(l.mPop(&out), uFalse);
    EXPECT_EQ(out.mVal, 77u); // untouched
    GenUInt a(1), b(2), c(3);
    l.mEndPush(&a); // onto empty: head and tail
    EXPECT_EQ(l.mHead, l.mTail);
    l.mPush(&b); // keeps the tail
    l.mEndPush(&c);
    std::vector<xui32> got;
    while (l.mPop(&out) == uTrue)
        got.push_back(out.mVal);
    // b went in before a, and c after it, so the pops give 2, 1, 3.
    EXPECT_EQ(got, (std::vector<xui32>{2, 1, 3}));
    EXPECT_EQ(l.mHead, nullptr);
    // The last pop must clear the tail as well as the head, or a later mEndPush would link onto a
    // released cell.
    EXPECT_EQ(l.mTail, nullptr);
    EXPECT_EQ(l.mLength, 0);
}

TEST(GenList, PopEmptyAndOnlyCell) {
    GenUIntOList l;
    GenUInt out(9);
    EXPECT_EQ(l.pop(&out), uFalse);
    EXPECT_EQ(out.mVal, 9u);
    GenUInt a(4);
    // One cell is head and tail at once, so popping it must reset both.
    l.push(&a);
    EXPECT_EQ(l.pop(&out), uTrue);
    EXPECT_EQ(out.mVal, 4u);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(l.length, 0);
}

TEST(GenList, AppendAndAppendHead) {
    struct Case {
        std::vector<xui32> mine, second;
        bool atHead;
        std::vector<xui32> want;
    } cases[] = {
        {{1, 2}, {3, 4}, false, {1, 2, 3, 4}}, {{1, 2}, {3, 4}, true, {3, 4, 1, 2}},
        {{1, 2}, {}, false, {1, 2}},           {{1, 2}, {}, true, {1, 2}},
        {{}, {3, 4}, false, {3, 4}},           {{}, {3, 4}, true, {3, 4}},
    };
    // The cases include an empty list on either side, where one list's head and tail must be taken
    // over or left as they are.
    for (auto& c : cases) {
        GenUIntOList* l = olist(c.mine);
        GenUIntOList* s = olist(c.second); // released by the call
        if (c.atHead)
            l->appendHead(s);
        else
            l->append(s);
        EXPECT_EQ(values(*l), c.want);
        // A later endPush lands after the former second list's last cell.
        GenUInt x(99);
        l->endPush(&x);
        EXPECT_EQ(values(*l).back(), 99u);
        delete l;
    }
    GenUIntOList l;
    l.append(nullptr); // nothing happens
    EXPECT_EQ(l.length, 0);
}

TEST(GenList, NthBounds) {
    GenUIntOList* l = olist({5, 6, 7});
    GenUInt* p = nullptr;
    // Indexes run from 0 to length - 1, so with three cells 0 and 2 are the outermost valid ones
    // and -1 and 3 are refused.
    EXPECT_EQ(l->nth(&p, -1), uFalse);
    EXPECT_EQ(l->nth(&p, 3), uFalse);
    ASSERT_EQ(l->nth(&p, 0), uTrue);
    EXPECT_EQ(p->mVal, 5u);
    ASSERT_EQ(l->nth(&p, 2), uTrue);
    EXPECT_EQ(p->mVal, 7u);
    delete l;
}

TEST(GenList, InsertRuleAndSort) {
    // insert passes over cells as long as fn(new, cell) gives uTrue and links the new cell before
    // the first that gives uFalse: 4 passes 1 and 3 and stops at 5. Hence alwaysTrue appends and
    // alwaysFalse puts the new cell at the head.
    struct Case {
        std::vector<xui32> start;
        xui32 add;
        Boolean (*fn)(GenUInt*, GenUInt*);
        std::vector<xui32> want;
    } cases[] = {
        {{1, 3, 5}, 4, notSmaller, {1, 3, 4, 5}},
        {{1, 3, 5}, 9, alwaysTrue, {1, 3, 5, 9}},
        {{1, 3, 5}, 9, alwaysFalse, {9, 1, 3, 5}},
        {{}, 2, notSmaller, {2}},
    };
    for (auto& c : cases) {
        GenUIntOList* l = olist(c.start);
        GenUInt x(c.add);
        EXPECT_EQ(l->insert(&x, c.fn), uTrue);
        EXPECT_EQ(values(*l), c.want);
        delete l;
    }
    struct SortCase {
        std::vector<xui32> start, want;
    } sorts[] = {{{}, {}}, {{4}, {4}}, {{3, 1, 2}, {1, 2, 3}}, {{2, 2, 1, 9, 0}, {0, 1, 2, 2, 9}}};
    for (auto& s : sorts) {
        GenUIntOList* l = olist(s.start);
        // Remembered to check that sorting a single cell leaves that same cell in place.
        GenUIntOCons* first = l->head;
        EXPECT_EQ(l->sort(notSmaller), uTrue);
        EXPECT_EQ(values(*l), s.want);
        if (s.start.size() == 1) {
            EXPECT_EQ(l->head, first);
        }
        delete l;
    }
}

TEST(GenList, SortStabilityFollowsComparison) {
    // Equal keys kept apart by a tag in the upper bits.
    auto keyNotSmaller = [](GenUInt* a, GenUInt* b) {
        // Only the low byte is the key: 0x101 and 0x201 both have key 1 and differ in their tags.
        return (a->mVal & 0xFF) >= (b->mVal & 0xFF) ? uTrue : uFalse;
    };
    auto keyGreater = [](GenUInt* a, GenUInt* b) {
        return (a->mVal & 0xFF) > (b->mVal & 0xFF) ? uTrue : uFalse;
    };
    GenUIntOList* l = olist({0x101, 0x201, 0x301});
    // With a comparison that is true for equal keys, each element lands behind its equals and the
    // order is kept. The strict comparison further down puts it before them, which reverses the
    // three.
    l->sort(keyNotSmaller);
    EXPECT_EQ(values(*l), (std::vector<xui32>{0x101, 0x201, 0x301}));
    l->sort(keyGreater);
    EXPECT_EQ(values(*l), (std::vector<xui32>{0x301, 0x201, 0x101}));
    delete l;
}

TEST(GenList, DeleteByMatch) {
    // The expected ret is uTrue when at least one cell matched. The first case removes every cell,
    // and the third loses its head, a middle cell and its tail in one call.
    struct Case {
        std::vector<xui32> start;
        xui32 key;
        bool firstOnly;
        Boolean ret;
        std::vector<xui32> want;
    } cases[] = {
        {{7, 7, 7}, 7, false, uTrue, {}},
        {{1, 2, 7}, 7, false, uTrue, {1, 2}}, // tail goes: last kept is the tail
        {{7, 1, 7, 2, 7}, 7, false, uTrue, {1, 2}},
        {{1, 7, 2, 7}, 7, true, uTrue, {1, 2, 7}},
        {{1, 2, 7}, 7, true, uTrue, {1, 2}},
        {{1, 2}, 7, false, uFalse, {1, 2}},
        {{}, 7, false, uFalse, {}},
    };
    for (auto& c : cases) {
        GenUIntOList* l = olist(c.start);
        GenUInt k(c.key);
        Boolean r = c.firstOnly ? l->deleteFirstMatch(&k, sameVal) : l->deleteObj(&k, sameVal);
        EXPECT_EQ(r, c.ret);
        // values also checks the tail, which must move back when the last cell is removed.
        EXPECT_EQ(values(*l), c.want);
        delete l;
    }
}

// Each by-value string list owns its own copy of a text: popping, removing
// and destroying in any order releases every text once (ASan checks).
TEST(GenList, StringObjectListsOwnTheirCopies) {
    GenString shared("shared");
    GenStringOList a, b;
    a.push(&shared);
    b.push(&shared);
    a.endPush(&shared);
    // Each push made a copy, so neither the two lists nor the caller share a text.
    EXPECT_NE(a.head->car.val, shared.val);
    EXPECT_NE(a.head->car.val, b.head->car.val);
    {
        // out and again are destroyed at the end of this block, before the lists, so a popped text
        // must belong to them alone.
        GenString out;
        EXPECT_EQ(a.pop(&out), uTrue);
        EXPECT_STREQ(out.val, "shared");
        GenString again("old");
        EXPECT_EQ(a.pop(&again), uTrue); // the old text is released
        EXPECT_STREQ(again.val, "shared");
    }
    // Matches by characters, since the copies lie at different addresses.
    auto eq = [](GenString* x, GenString* y) {
        return strcmp(x->val, y->val) == 0 ? uTrue : uFalse;
    };
    EXPECT_EQ(b.deleteObj(&shared, eq), uTrue);
    b.push(&shared);
    GenString* p = nullptr;
    ASSERT_EQ(b.nth(&p, 0), uTrue);
    // Assigns to the element inside the cell. Both the cell and shared release their text later,
    // so this has to be a copy as well.
    GenStringOList::carAssign(p, &shared);
    EXPECT_STREQ(shared.val, "shared"); // still the caller's own text
}

TEST(GenList, PointerListOwnership) {
    g_live = 0;
    {
        TrackedList l;
        Tracked* e[5];
        for (int i = 0; i < 5; i++) {
            // The list stores the pointer and not a copy, so e[i] and the cell refer to one
            // object.
            e[i] = new Tracked(i);
            l.endPush(&e[i]);
        }
        Tracked* out = nullptr;
        EXPECT_EQ(l.pop(&out), uTrue); // handed over alive
        EXPECT_EQ(out, e[0]);
        EXPECT_EQ(g_live, 5);
        delete out;
        EXPECT_EQ(l.deletePtrOnly(&e[1]), uTrue);
        // Unlinking alone does not change the count; deletePtr below also destroys the element,
        // which with the explicit delete takes it from 4 to 2.
        EXPECT_EQ(g_live, 4);
        delete e[1];
        EXPECT_EQ(l.deletePtr(&e[2]), uTrue);
        EXPECT_EQ(g_live, 2);
        // The cell went with the first call, so there is nothing left to match.
        EXPECT_EQ(l.deletePtr(&e[2]), uFalse);
        EXPECT_EQ(l.deleteNth(2), uFalse); // length is 2
        EXPECT_EQ(l.deleteNth(1), uTrue);  // the tail
        EXPECT_EQ(g_live, 1);
        // With the tail deleted, the one remaining cell must be both head and tail.
        EXPECT_EQ(l.tail, l.head);
    }
    EXPECT_EQ(g_live, 0); // the destructor destroyed the rest
}

TEST(GenList, PointerListEdgeCases) {
    GenUIntPList l;
    GenUInt* a = new GenUInt(1);
    l.push(&a);
    // The list destroys the element along with the cell, so a must not be deleted here.
    EXPECT_EQ(l.deleteNth(0), uTrue); // one cell: empties it
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(l.deleteNth(0), uFalse);
    GenUInt* v[3] = {new GenUInt(3), new GenUInt(1), new GenUInt(2)};
    for (auto*& p : v)
        l.endPush(&p);
    l.sort(notSmaller);
    EXPECT_EQ(pvalues(l), (std::vector<xui32>{1, 2, 3}));
    GenUInt* n = nullptr;
    ASSERT_EQ(l.nth(&n, 2), uTrue);
    // Sorting rearranges the pointers and copies no elements: v[0], with value 3, is now last.
    EXPECT_EQ(n, v[0]);
    EXPECT_EQ(GenUIntPList::carEqual(&n, &v[0]), uTrue);
    // An element held by two cells is destroyed once.
    l.push(&v[1]);
    EXPECT_EQ(l.deleteNth(0), uTrue); // v[1] still held further on
    EXPECT_EQ(v[1]->mVal, 1u);
    // v[2] is now held twice, and freePtr must still destroy it only once.
    l.push(&v[2]);
    l.freePtr();
    EXPECT_EQ(l.length, 0);
    // A second list released by append destroys what it still holds.
    g_live = 0;
    TrackedList t;
    // Allocated on the heap because append releases its argument.
    auto* s = new TrackedList;
    // Linking the cell by hand leaves length at 0 while head is set. append therefore moves
    // nothing to t, and the element has to be destroyed together with s.
    s->head = new TrackedCons; // a list whose count says empty
    s->head->car = new Tracked(1);
    s->tail = s->head;
    t.append(s);
    EXPECT_EQ(g_live, 0);
    EXPECT_EQ(t.length, 0);
}

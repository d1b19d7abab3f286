/*
 * Runs one set of typed tests for the engine, session, query and migration layers against whatever
 * database the Target supplies. SetUp takes a fresh database, opens an engine on it and applies
 * the v2 migration steps, so a test starts with the note and tag tables in place. Tests write
 * through a Session and often check the result through a second Session, because the first would
 * answer from the objects it already holds. Writes reach the database at a flush and other
 * sessions at a commit. The tests must be registered at the end, and Target::start must run before
 * the first of them.
 */
#pragma once

// The database test suite shared by both backends: instantiated on SQLite by the unit tests and on a real
// PostgreSQL by the integration tests. A Target type gives a fresh, empty database for each test:
//     static void start(); static void stop();            // once per suite
//     static std::string fresh_database_url();            // "" for SQLite (the test's own data folder)

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "support/temp_dir.hpp"
#include "unit/db/test_models.hpp"

namespace zendra::testing::dbsuite {

template <class Target>
class DbSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { Target::start(); }
    static void TearDownTestSuite() { Target::stop(); }

    // The order matters: make_engine reads url_, so the address must be stored first, and the
    // migrations need the finished engine.
    void SetUp() override {
        url_ = Target::fresh_database_url();
        engine_ = std::make_unique<Engine>(make_engine());
        mig::apply(*engine_, steps_v2());
    }

    // Each call opens a further engine on the same database as engine_, since both use url_ and
    // dir_. Tests call it for a small pool or a short wait; the tables are already there from
    // SetUp. The engine is returned by value, so the caller must keep it alive longer than the
    // sessions built on it.
    Engine make_engine(std::size_t pool_size = 10,
                       std::chrono::milliseconds pool_timeout = std::chrono::seconds(30)) {
        EngineOptions options;
        options.database_url = url_;
        options.data_dir = dir_.str();
        options.pool_size = pool_size;
        options.pool_timeout = pool_timeout;
        return Engine(std::move(options));
    }

    Engine& engine() { return *engine_; }

    // A letter and a number: "n12".
    static std::string label(char letter, int number) {
        // Starting from a one-character string keeps this a text operation: 'n' + 12 would be
        // integer arithmetic and give 122 in ASCII.
        std::string out(1, letter);
        out += std::to_string(number);
        return out;
    }

    // Flushes so that the returned note already has its id, but does not commit. The row stays in
    // the open transaction of `s`, invisible to other sessions, until the caller commits.
    std::shared_ptr<Note> insert_note(Session& s, const std::string& title, std::int32_t rank) {
        auto n = s.add(Note::from_json({{"title", title}, {"rank", rank}}));
        s.flush();
        return n;
    }

    // Declared before engine_ because members are destroyed in reverse order: the engine goes
    // first, while the folder with its database files still exists.
    TempDir dir_{"zendra-db"};
    std::string url_;
    std::unique_ptr<Engine> engine_;
};

// The tests are templates over Target, so inherited members depend on the template argument and
// must be reached through `this->`.
TYPED_TEST_SUITE_P(DbSuite);

TYPED_TEST_P(DbSuite, MigrationsApplyOnceAndUpgradeAnOlderDatabase) {
    // A database made by an older build: only step 1, with a row in it. SetUp applied every step, so the
    // schema is taken down first.
    Engine& e = this->engine();
    {
        // The block ends this session before the migrations run, and the commit inside it makes
        // the drops last; closing without it would roll them back.
        Session s(e);
        s.execute("DROP TABLE tag");
        s.execute("DROP TABLE note");
        // This table records which steps have run. With it gone, apply takes the database for a
        // new one and starts again at step 1.
        s.execute("DROP TABLE schema_migrations");
        s.commit();
    }
    EXPECT_EQ(mig::apply(e, steps_v1()), (std::vector<std::int64_t>{1}));
    {
        Session s(e);
        s.add(Note::from_json({{"title", "kept"}}));
        s.commit();
    }
    EXPECT_TRUE(mig::apply(e, steps_v1()).empty()) << "re-running applies nothing";

    // The newer build upgrades in place: steps 2 and 3 only, the old row kept.
    EXPECT_EQ(mig::apply(e, steps_v2()), (std::vector<std::int64_t>{2, 3}));
    EXPECT_TRUE(mig::apply(e, steps_v2()).empty());
    // The applied steps come back in version order, so index 0 is step 1 and index 2 is step 3.
    auto done = mig::applied(e);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].name, "create note");
    EXPECT_EQ(done[2].version, 3);
    EXPECT_FALSE(done[2].applied_at.empty());
    Session s(e);
    EXPECT_EQ(s.select<Note>().count(), 1);
    // The tag table was dropped above, so this insert works only if the upgrade created it again.
    s.add(Tag::from_json({{"name", "t"}}));
    s.commit();
    EXPECT_EQ(s.select<Tag>().count(), 1);
}

TYPED_TEST_P(DbSuite, FailedStepLeavesNoTraceAndIsRetried) {
    Engine& e = this->engine();
    auto steps = steps_v2();
    // The second statement of step 4 must fail because note already exists, by which time the
    // first has created extra. That makes the step fail halfway rather than at its start.
    steps.push_back(mig::sql_step(4, "broken",
                                  {"CREATE TABLE extra (x INTEGER)", "CREATE TABLE note (x INTEGER)"},
                                  {"CREATE TABLE extra (x INTEGER)", "CREATE TABLE note (x INTEGER)"}));
    EXPECT_THROW(mig::apply(e, steps), DatabaseError);
    // Still three: a step is recorded only when all of it succeeded, so version 4 stays free for
    // the next attempt.
    EXPECT_EQ(mig::applied(e).size(), 3u);
    // The step's first statement was rolled back with it, so a fixed step 4 applies cleanly.
    steps.back() =
        mig::sql_step(4, "fixed", {"CREATE TABLE extra (x INTEGER)"}, {"CREATE TABLE extra (x INTEGER)"});
    EXPECT_EQ(mig::apply(e, steps), (std::vector<std::int64_t>{4}));
}

TYPED_TEST_P(DbSuite, IdentityIsAssignedAndASuppliedOneIsRefused) {
    Session s(this->engine());
    auto a = this->insert_note(s, "a", 1);
    auto b = this->insert_note(s, "b", 2);
    ASSERT_TRUE(a->id->has_value());
    ASSERT_TRUE(b->id->has_value());
    // Ids rise in the order of insertion; only their order is checked, not their values.
    EXPECT_LT(**a->id, **b->id);
    // Committed before the refused statements below, so a rollback caused by one of them cannot
    // take these two rows along.
    s.commit();

    auto with_id = Note::from_json({{"id", 999}, {"title", "x"}});
    // Adding only queues the object; the refusal comes at the flush. The session goes on without
    // an explicit rollback, so a refused object must also leave the queue, or the flush for the
    // tag below would fail again.
    s.add(with_id);
    EXPECT_THROW(s.flush(), IntegrityError);
    EXPECT_THROW(
        s.execute("INSERT INTO note (id, title, done) VALUES (:id, 'y', :d)", {{"id", 1000}, {"d", false}}),
        IntegrityError);
    // An existing id cannot be changed either, so the rule covers updates as well as inserts.
    EXPECT_THROW(s.execute("UPDATE note SET id = :id WHERE id = :old", {{"id", 5000}, {"old", **a->id}}),
                 IntegrityError);
    auto tag = s.add(Tag::from_json({{"name", "n"}}));
    s.flush();
    EXPECT_TRUE(tag->id->has_value());
    s.commit();

    Session other(this->engine());
    EXPECT_EQ(other.select<Note>().count(), 2);
    // One condition covers all three refused ids: 999, 1000 and 5000.
    EXPECT_EQ(other.select<Note>().where(col(&Note::id) >= 999).count(), 0);
}

TYPED_TEST_P(DbSuite, ConstraintsOfTheDeclarationHold) {
    Session s(this->engine());
    // 17 characters are one more than the title column takes; the 16 of the next note fit exactly.
    // Both sides of the limit are tested.
    s.add(Note::from_json({{"title", std::string(17, 'x')}}));
    EXPECT_THROW(s.flush(), IntegrityError) << "bounded text";
    s.add(Note::from_json({{"title", std::string(16, 'x')}}));
    EXPECT_NO_THROW(s.flush());
    s.add(Tag{});
    EXPECT_THROW(s.flush(), IntegrityError) << "not null";
    // 1 << 40 is 1,099,511,627,776, far above the 32-bit maximum of 2,147,483,647. The shift is
    // done on an int64_t because shifting a 32-bit int by 40 is undefined. The value is given in
    // an array, which binds by position instead of by name.
    EXPECT_THROW(s.execute("INSERT INTO note (rank) VALUES (:r)", Json::array({std::int64_t{1} << 40})),
                 DatabaseError)
        << "32-bit column";
}

TYPED_TEST_P(DbSuite, ValuesRoundTripWithInsertDefaults) {
    const DateTime when = *DateTime::parse("2026-12-17T10:20:30.123456");
    // The keys are out of alphabetical order, and the document mixes an integer, a fraction, a
    // non-ASCII letter and a nested null, so a loss in any of these shows in the comparison.
    const Json doc = Json::parse(R"({"z": [1, 2.5, "é"], "a": {"nested": true, "n": null}})");
    std::int64_t id = 0;
    {
        // This session ends with the block. The checks below use a new one, so the values must
        // come from the database and not from objects still held.
        Session s(this->engine());
        Note n;
        n.title = "round";
        n.rank = -7;
        n.mood = Mood::busy;
        n.body = std::string(5000, 'b');
        n.doc = doc;
        n.created = when;
        n.refs = std::vector<std::int64_t>{3, 5};
        auto p = s.add(std::move(n));
        auto plain_defaults = s.add(Note{});  // every column left to its insert default or null
        s.commit();
        id = **p->id;
        EXPECT_EQ(**plain_defaults->owner, 1) << "insert default read back at flush";
    }
    Session s(this->engine());
    auto n = s.get<Note>(id);
    ASSERT_TRUE(n);
    EXPECT_EQ(**n->title, "round");
    EXPECT_EQ(**n->rank, -7);
    EXPECT_EQ(**n->mood, Mood::busy);
    EXPECT_EQ(n->body->value().size(), 5000u);
    EXPECT_EQ(plain(*n->doc), plain(doc));
    EXPECT_EQ(**n->created, when);
    EXPECT_EQ(**n->refs, (std::vector<std::int64_t>{3, 5}));
    EXPECT_EQ(**n->owner, 1);
    EXPECT_FALSE(*n->done);

    // Comparing with nullopt has to become a null test, as `= NULL` is never true in SQL. Only the
    // row of defaults has no title, so it is the one found.
    auto d = s.select<Note>().where(col(&Note::title) == std::nullopt).first();
    ASSERT_TRUE(d);
    EXPECT_EQ(**d->owner, 1);
    EXPECT_EQ(**d->refs, std::vector<std::int64_t>{}) << "an empty list is stored, not null";
    // A null JSON column reads as a JSON null, while a null date-time is an empty optional; dump
    // turns the latter into a JSON null too.
    EXPECT_TRUE(d->doc->is_null());
    EXPECT_FALSE(d->created->has_value());
    EXPECT_EQ(d->dump()["created"], nullptr);
    EXPECT_EQ(n->dump()["created"], "2026-12-17T10:20:30.123456");

    // Comparisons on date-time and enumeration columns bind their stored forms.
    EXPECT_EQ(s.select<Note>().where(col(&Note::created) == when).count(), 1);
    // .1 is 100,000 microseconds and the stored .123456 is 123,456, so the row is later. The text
    // here has a space in place of the T, so it must be parsed to the same form before the
    // comparison.
    EXPECT_EQ(s.select<Note>().where(col(&Note::created) > *DateTime::parse("2026-12-17 10:20:30.1")).count(),
              1);
    EXPECT_EQ(s.select<Note>().where(col(&Note::mood) == Mood::busy).count(), 1);
    // The raw column shows what is really stored for the enumeration: the text BUSY, not a number.
    EXPECT_EQ(s.execute("SELECT mood FROM note WHERE id = :id", {{"id", id}}).scalar(), "BUSY");
}

TYPED_TEST_P(DbSuite, SelectWithConditionsListsPatternsAndOrder) {
    Session s(this->engine());
    // Every rank is different, so each ordering below has exactly one right answer. The titles
    // include the LIKE wildcards % and _ and a backslash, to show that patterns treat them as
    // plain characters.
    const std::vector<std::pair<std::string, int>> rows{{"abc", 3}, {"abd", 1}, {"ab%x", 2}, {"ab_y", 5},
                                                        {"Abc", 4}, {"xyz", 6}, {"a\\b", 7}};
    for (const auto& [title, rank] : rows)
        this->insert_note(s, title, rank);
    s.commit();

    auto titles = [](const std::vector<std::shared_ptr<Note>>& notes) {
        std::vector<std::string> out;
        for (const auto& n : notes)
            out.push_back(**n->title);
        return out;
    };
    using V = std::vector<std::string>;
    // By rank the matches are abd (1), ab%x (2), abc (3) and ab_y (5). "Abc" with rank 4 must be
    // missing, which SQLite's own LIKE would not ensure: by default it ignores the case of ASCII
    // letters.
    EXPECT_EQ(
        titles(s.select<Note>().where(col(&Note::title).like_prefix("ab")).order_by(asc(&Note::rank)).all()),
        (V{"abd", "ab%x", "abc", "ab_y"}))
        << "prefix match is case-sensitive";
    // An unescaped % would let abc, abd and ab_y match as well.
    EXPECT_EQ(titles(s.select<Note>().where(col(&Note::title).like_prefix("ab%")).all()), (V{"ab%x"}));
    // An unescaped _ stands for any one character, so all four titles starting with "ab" would
    // match.
    EXPECT_EQ(titles(s.select<Note>().where(col(&Note::title).like_prefix("ab_")).all()), (V{"ab_y"}));
    EXPECT_EQ(titles(s.select<Note>().where(col(&Note::title).like_prefix("a\\")).all()), (V{"a\\b"}));
    EXPECT_EQ(titles(s.select<Note>().where(col(&Note::title).contains("b%")).all()), (V{"ab%x"}));

    // Chained where calls are joined by AND. The list picks abd (1), abc (3) and xyz (6), 99 names
    // no row, the second condition drops xyz, and the descending order puts abc first.
    EXPECT_EQ(titles(s.select<Note>()
                         .where(col(&Note::rank).in({1, 3, 6, 99}))
                         .where(col(&Note::title) != "xyz")
                         .order_by(desc(&Note::rank))
                         .all()),
              (V{"abc", "abd"}));
    // An empty list is not valid inside IN on PostgreSQL, so it needs a form of its own: `in`
    // matches no row and `not_in` matches all seven.
    EXPECT_TRUE(s.select<Note>().where(col(&Note::rank).in(std::vector<int>{})).all().empty());
    EXPECT_EQ(s.select<Note>().where(col(&Note::rank).not_in(std::vector<int>{})).count(), 7);
    EXPECT_EQ(titles(s.select<Note>().order_by(desc(&Note::rank)).limit(2).all()), (V{"a\\b", "xyz"}));
    // Skipping five rows leaves ranks 6 and 7. SQLite's grammar allows OFFSET only after a LIMIT,
    // so an offset alone needs a limit that cuts nothing.
    EXPECT_EQ(titles(s.select<Note>().order_by(asc(&Note::rank)).offset(5).all()), (V{"xyz", "a\\b"}));
    // Titles must sort by character code on both backends: "Abc" comes first, then "a\b", because
    // the backslash (0x5C) sorts before the letter b (0x62).
    EXPECT_EQ(titles(s.select<Note>().order_by(asc(&Note::title)).limit(1).offset(1).all()), (V{"a\\b"}));
    auto first = s.select<Note>().where(col(&Note::rank) > 4).order_by(asc(&Note::rank)).first();
    ASSERT_TRUE(first);
    EXPECT_EQ(**first->title, "ab_y");
    // With no matching row, first gives an empty pointer instead of throwing.
    EXPECT_FALSE(s.select<Note>().where(col(&Note::rank) > 100).first());
    // A value that looks like SQL is only ever a value.
    EXPECT_EQ(s.select<Note>().where(col(&Note::title) == "x' OR '1'='1").count(), 0);
}

TYPED_TEST_P(DbSuite, SessionTracksObjectsAndWritesOnlyWhatChanged) {
    Session s(this->engine());
    auto n = this->insert_note(s, "first", 1);
    const std::int64_t id = **n->id;
    s.commit();

    EXPECT_EQ(s.get<Note>(id), n) << "the identity map gives the object it holds";
    // A key given as text is converted to the column's type first, so it finds the same held
    // object and not a second copy.
    EXPECT_EQ(s.get<Note>(Json(std::to_string(id))), n);
    EXPECT_FALSE(s.get<Note>(id + 1000));

    // Another session changes the body; our change of the title must not overwrite it.
    {
        Session other(this->engine());
        auto o = other.get<Note>(id);
        o->body = "theirs";
        other.add(o);
        other.commit();
    }
    // `n` still has the empty body it was created with. Writing the whole row would put that null
    // over "theirs"; writing only the changed title leaves it alone.
    n->title = "second";
    s.commit();
    {
        Session check(this->engine());
        auto c = check.get<Note>(id);
        EXPECT_EQ(**c->title, "second");
        EXPECT_EQ(**c->body, "theirs");
    }

    // refresh reads the row again.
    s.execute("UPDATE note SET rank = :r WHERE id = :id", {{"r", 42}, {"id", id}});
    s.refresh(*n);
    EXPECT_EQ(**n->rank, 42);
    // Commits the new rank, so the rollback below undoes the title alone.
    s.commit();

    // rollback drops uncommitted writes; delete_object removes the row.
    n->title = "never";
    // The flush sends the title to the database, so the rollback has a real write to undo and not
    // just a pending change.
    s.flush();
    s.rollback();
    Session fresh(this->engine());
    auto r = fresh.get<Note>(id);
    EXPECT_EQ(**r->title, "second");
    fresh.delete_object(r);
    fresh.commit();
    EXPECT_FALSE(Session(this->engine()).get<Note>(id));
}

TYPED_TEST_P(DbSuite, UncommittedWritesStayInvisibleAndCloseRollsBack) {
    Session writer(this->engine());
    this->insert_note(writer, "pending", 1);
    EXPECT_TRUE(writer.in_transaction());
    Session reader(this->engine());
    EXPECT_EQ(reader.select<Note>().count(), 0);
    EXPECT_EQ(writer.select<Note>().count(), 1) << "a session sees its own writes";
    // There is no commit before this, so closing must discard the flushed row.
    writer.close();
    EXPECT_FALSE(writer.in_transaction());
    EXPECT_EQ(reader.select<Note>().count(), 0);
    this->insert_note(writer, "again", 2);  // a closed session can be used again
    writer.commit();
    // The reader has counted twice already without committing, and must still see the new row: its
    // earlier reads may not tie it to an old snapshot.
    EXPECT_EQ(reader.select<Note>().count(), 1);
}

TYPED_TEST_P(DbSuite, BulkDeleteLeavesHeldObjectsAlone) {
    Session s(this->engine());
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(**this->insert_note(s, "n" + std::to_string(i), i)->id);
    s.commit();
    auto held = s.get<Note>(ids[1]);
    ASSERT_TRUE(held);

    // Two of the three ids exist and 12345 names no row, so the result counts deleted rows and not
    // listed ids.
    EXPECT_EQ(s.delete_where<Note>({col(&Note::id).in(std::vector<std::int64_t>{ids[0], ids[1], 12345})}), 2);
    // An empty list must delete nothing; leaving the condition out instead would empty the table.
    EXPECT_EQ(s.delete_where<Note>({col(&Note::id).in(std::vector<std::int64_t>{})}), 0);
    s.commit();
    EXPECT_EQ(**held->title, "n1") << "the held object keeps its values";
    // The session does not notice bulk deletes: get answers from the identity map although the row
    // is gone. Code that needs the true state must ask another session, as done below.
    EXPECT_EQ(s.get<Note>(ids[1]), held) << "and stays in the identity map";
    Session other(this->engine());
    EXPECT_FALSE(other.get<Note>(ids[1]));
    EXPECT_EQ(other.select<Note>().count(), 2);
    // Conditions in one call are joined by AND. Ranks 2 and 3 both pass the first, only "n3"
    // passes the second, so one row goes; an OR would delete two.
    EXPECT_EQ(other.delete_where<Note>({col(&Note::rank) >= 2, col(&Note::title) == "n3"}), 1);
    other.commit();
    EXPECT_EQ(Session(this->engine()).select<Note>().count(), 1);
}

TYPED_TEST_P(DbSuite, InsertAndUpdateBySetFields) {
    Session s(this->engine());
    Note n = Note::from_json({{"title", "orig"}, {"rank", 1}, {"body", "kept"}});
    // Unlike add, insert writes at once and puts the new id into the caller's own object, with no
    // flush needed.
    s.insert(n);
    ASSERT_TRUE(n.id->has_value());
    s.commit();

    // Only the set fields are written: body stays as stored although this object holds null there.
    Note patch;
    // The id selects the row to update.
    patch.id = *n.id;
    patch.title = "patched";
    // Assigning nullopt counts as setting the field, so the rank is written as null. The body is
    // never assigned and is therefore left out of the statement.
    patch.rank = std::nullopt;
    EXPECT_EQ(s.update(patch), 1);
    s.commit();
    // The temporary session ends with this statement; the shared pointer keeps the object usable
    // after it.
    auto row = Session(this->engine()).get<Note>(**n.id);
    EXPECT_EQ(**row->title, "patched");
    EXPECT_FALSE(row->rank->has_value());
    EXPECT_EQ(**row->body, "kept");
}

TYPED_TEST_P(DbSuite, TextQueriesBindEveryValue) {
    Session s(this->engine());
    const std::string evil = "x'); DROP TABLE note; --";
    auto inserted = s.execute("INSERT INTO note (body, done, rank, doc) VALUES (:t, :d, :r, :j) RETURNING id",
                              {{"t", evil}, {"d", true}, {"r", 9}, {"j", Json{{"k", "v"}}}});
    ASSERT_EQ(inserted.rows.size(), 1u);
    EXPECT_TRUE(inserted.rows[0]["id"].is_number_integer());
    // Values in an array have no names; they are bound in order as :p1, :p2 and so on.
    s.execute("INSERT INTO note (body, done) VALUES (:p1, :p2)", Json::array({"second", false}));
    s.commit();
    auto result =
        s.execute("SELECT body, rank FROM note WHERE body = :t AND rank > :r", {{"t", evil}, {"r", 1}});
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.columns, (std::vector<std::string>{"body", "rank"}));
    EXPECT_EQ(result.rows[0]["body"], evil);
    EXPECT_EQ(result.rows[0]["rank"], 9);
    auto n = s.select<Note>().where(col(&Note::body) == evil).first();
    ASSERT_TRUE(n);
    EXPECT_TRUE(*n->done);
    EXPECT_EQ(plain(*n->doc), plain(Json{{"k", "v"}}));
    EXPECT_EQ(s.execute("DELETE FROM note WHERE body = :t", {{"t", "second"}}).affected, 1);
    s.commit();
    // The driver's error text names the statement but never the values bound to it.
    try {
        // "secret-" and twenty letters make 27 characters, over the title's limit of 16, so the
        // statement fails with the value bound to it.
        s.execute("INSERT INTO note (title, done) VALUES (:t, :d)",
                  {{"t", "secret-" + std::string(20, 's')}, {"d", 0}});
        FAIL() << "a too long title was stored";
    } catch (const IntegrityError& e) {
        // PostgreSQL can attach the contents of the failing row to an error as a detail, so the
        // message needs checking for values.
        EXPECT_EQ(std::string(e.what()).find("secret-"), std::string::npos) << e.what();
    }
}

TYPED_TEST_P(DbSuite, ThreadScopedSessions) {
    // Two connections are few enough that a leaked one is noticed soon, and the wait of two
    // seconds turns a leak into a failure instead of a long hang.
    Engine small = this->make_engine(2, std::chrono::milliseconds(2000));
    ScopedSessions registry(small);
    Session* mine = &registry();
    EXPECT_EQ(&registry(), mine) << "one session per thread";
    Session* theirs = nullptr;
    // Only the address is kept, and it must not be followed once the thread has ended. `mine` is
    // still alive, so the two sessions cannot share an address.
    std::thread([&] { theirs = &registry(); }).join();
    EXPECT_NE(theirs, mine);

    // Threads that end with a write still open give their connection back: more threads than connections.
    std::atomic<int> failures{0};
    // The threads run one after another because each is joined inside the loop. If an ended thread
    // kept its connection, t0 and t1 would use up the pool and t2 would time out.
    for (int i = 0; i < 5; ++i) {
        // Exceptions are caught inside the thread, since one that leaves a thread's function ends
        // the whole program.
        std::thread([&, i] {
            try {
                Session& s = registry();
                s.add(Note::from_json({{"title", "t" + std::to_string(i)}}));
                s.flush();  // holds a connection in an open transaction until the thread ends
            } catch (const std::exception& e) {
                ++failures;
                ADD_FAILURE() << e.what();
            }
        }).join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(registry().select<Note>().count(), 0) << "nothing was committed";

    registry().add(Note::from_json({{"title", "committed"}}));
    registry().commit();
    // Destroys this thread's session, so `mine` is no longer valid. The next registry() call makes
    // a new one, whose count therefore comes from the database.
    registry.remove();
    EXPECT_FALSE(registry.has_session());
    EXPECT_EQ(registry().select<Note>().count(), 1);
}

TYPED_TEST_P(DbSuite, PoolWaitsForAConnectionAndGivesUpInTime) {
    Engine one = this->make_engine(1, std::chrono::milliseconds(300));
    Session holder(one);
    // begin takes the only connection and holds it until the commit.
    holder.begin();
    Session waiter(one);
    // The waiter blocks for up to 300 ms and then throws. The failure must not spoil the session:
    // the same one succeeds below once the connection is free.
    EXPECT_THROW(waiter.select<Note>().count(), DatabaseError);
    holder.commit();
    EXPECT_EQ(waiter.select<Note>().count(), 0);
}

// Runs `work(thread, round)` on `threads` threads for `rounds` rounds each; returns how many calls threw
// (each reported as a test failure).
template <class Work>
int on_threads(int threads, int rounds, Work work) {
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop changes it while the threads are running.
        // `work` is shared by reference, so it must stand being called from several threads at
        // once.
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Catching within the loop lets a thread go on with its remaining rounds after a
                // failure.
                try {
                    work(t, i);
                } catch (const std::exception& e) {
                    ++failures;
                    ADD_FAILURE() << e.what();
                }
            }
        });
    }
    // Every thread must be joined before the return: they use `failures` and `work` by reference,
    // and the count is final only when they are done.
    for (auto& th : pool)
        th.join();
    return failures.load();
}

TYPED_TEST_P(DbSuite, ConcurrentWritersAllSucceed) {
    constexpr int kThreads = 8;
    constexpr int kRows = 25;
    EXPECT_EQ(on_threads(kThreads, kRows,
                         [&](int t, int i) {
                             // Each round has its own session, so none is shared between threads.
                             // Even rounds open the transaction before the read and odd ones leave
                             // that to the session. Eight threads fit in the default pool of ten
                             // connections.
                             Session s(this->engine());
                             // Read, then write in one transaction: the pattern that trips lock upgrades on
                             // SQLite.
                             if (i % 2 == 0) s.begin();
                             (void)s.select<Note>().where(col(&Note::owner) == t).count();
                             s.add(Note::from_json({{"title", "w"}, {"owner", t}, {"rank", i}}));
                             s.commit();
                         }),
              0);
    EXPECT_EQ(Session(this->engine()).select<Note>().count(), kThreads * kRows);
}

TYPED_TEST_P(DbSuite, ManyInsertsShareStatementsAndEachObjectGetsItsOwnRow) {
    Session s(this->engine());
    // More rows than one statement takes, with runs broken by objects that name other columns.
    std::vector<std::shared_ptr<Note>> added;
    for (int i = 0; i < 2500; ++i) {
        Note n;
        n.title = this->label('n', i);
        n.rank = i;
        // True for 3, 703, 1403 and 2103: four notes that also set the body and so need a
        // different column list from their neighbours.
        if (i % 700 == 3) n.body = "odd one";
        added.push_back(s.add(std::move(n)));
    }
    s.commit();
    std::vector<Note> bulk(1200);
    for (int i = 0; i < 1200; ++i) {
        bulk[static_cast<std::size_t>(i)].title = this->label('b', i);
        bulk[static_cast<std::size_t>(i)].rank = -i;
    }
    s.insert_all(bulk);
    s.commit();

    Session check(this->engine());
    std::map<std::int64_t, std::pair<std::string, std::int32_t>> stored;
    for (const auto& row : check.execute("SELECT id, title, rank FROM note").rows) {
        // Accepts a number given either as a JSON number or as text, so the check does not depend
        // on how raw SQL results deliver integers.
        auto num = [](const Json& v) {
            return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<std::int64_t>();
        };
        stored[num(row["id"])] = {row["title"].get<std::string>(),
                                  static_cast<std::int32_t>(num(row["rank"]))};
    }
    // 2500 added objects and 1200 bulk ones.
    ASSERT_EQ(stored.size(), 3700u);
    for (int i = 0; i < 2500; ++i) {
        const auto& n = *added[static_cast<std::size_t>(i)];
        ASSERT_TRUE(n.id->has_value());
        // Title and rank are looked up under the id the object was given, so ids handed out in the
        // wrong order within a batch would show here.
        ASSERT_EQ(stored[**n.id], std::make_pair(**n.title, i)) << "object " << i;
        EXPECT_EQ(**n.owner, 1) << "insert default read back";
        EXPECT_EQ(s.get<Note>(**n.id), added[static_cast<std::size_t>(i)]) << "held after the flush";
    }
    for (int i = 0; i < 1200; ++i) {
        const auto& n = bulk[static_cast<std::size_t>(i)];
        ASSERT_TRUE(n.id->has_value());
        ASSERT_EQ(stored[**n.id], std::make_pair(**n.title, -i)) << "bulk object " << i;
    }
    EXPECT_NE(s.get<Note>(**bulk[0].id).get(), &bulk[0]) << "bulk inserts are not held";

    // One bad row fails its whole statement and the transaction: nothing of the batch stays.
    std::vector<Note> broken(50);
    // Row 30 is one character over the limit and the other 49 are valid, so the failure falls in
    // the middle of the batch.
    for (std::size_t i = 0; i < broken.size(); ++i)
        broken[i].title = i == 30 ? std::string(17, 'x') : "ok";
    EXPECT_THROW(s.insert_all(broken), IntegrityError);
    // The session has already rolled back by itself; the caller need not do so before using it
    // again.
    EXPECT_FALSE(s.in_transaction());
    EXPECT_EQ(Session(this->engine()).select<Note>().count(), 3700);
}

TYPED_TEST_P(DbSuite, RowsWithGivenKeysAreMatchedByKey) {
    // A table whose key is text chosen by the caller, not a number assigned by the database. The
    // insert default of `n` still has to be read back, and the rows returned can only be paired
    // with their objects by `code`.
    struct Code : Model<Code> {
        Field<std::optional<std::string>> code;
        Field<std::optional<std::int64_t>> n;
        static Schema<Code> declare() {
            return {"code",
                    {column(&Code::code, "code", varchar(8).key()),
                     column(&Code::n, "n", int64().default_on_insert(7))}};
        }
    };
    // SetUp applied steps 1 to 3; version numbers may have gaps, so step 10 runs on its own. Its
    // function builds the CREATE TABLE for the backend in use from the declaration.
    mig::apply(this->engine(),
               {{10, "create code", [](Backend b) { return mig::create_table(Code::table(), b); }}});
    Session s(this->engine());
    std::vector<std::shared_ptr<Code>> added;
    for (int i = 0; i < 40; ++i) {
        Code c;
        // The keys count down from k39 to k0, so rows handled in ascending key order would not
        // line up with the objects by position.
        c.code = this->label('k', 39 - i);
        added.push_back(s.add(std::move(c)));
    }
    s.commit();
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(**added[static_cast<std::size_t>(i)]->code, this->label('k', 39 - i));
        EXPECT_EQ(**added[static_cast<std::size_t>(i)]->n, 7);
    }
    EXPECT_EQ(Session(this->engine()).select<Code>().count(), 40);
}

TYPED_TEST_P(DbSuite, EveryWayOfChangingAHeldObjectIsWritten) {
    std::int64_t id = 0;
    {
        Session s(this->engine());
        id = **this->insert_note(s, "t", 1)->id;
        s.commit();
    }
    // Each call opens a new session, so it shows the committed row and never the object `s` is
    // holding.
    auto stored = [&] { return Session(this->engine()).get<Note>(id); };
    Session s(this->engine());
    auto n = s.get<Note>(id);
    // Nothing is assigned here: the list is altered through a reference, so the session has to
    // find the change without a call to the field's assignment.
    n->refs->value().push_back(9);  // in place, through ->
    s.commit();
    EXPECT_EQ(**stored()->refs, std::vector<std::int64_t>{9});
    n->doc.mut() = Json{{"a", 1}};
    s.commit();
    EXPECT_EQ(plain(*stored()->doc), plain(Json{{"a", 1}}));
    Note other = *n;  // a copy is not watched: changing it writes nothing
    other.title = "copy";
    s.commit();
    EXPECT_EQ(**stored()->title, "t");
    *n = other;  // assigning the copy back is a change of the held object
    s.commit();
    EXPECT_EQ(**stored()->title, "copy");
    n->assign({{"rank", 5}});
    // The change has not been committed or flushed by hand; without a flush before the query the
    // count would be 0.
    EXPECT_EQ(s.select<Note>().where(col(&Note::rank) == 5).count(), 1) << "flushed before the query";
    s.commit();

    // A detached read is a copy of the row that the session does not hold: changing it writes nothing.
    auto detached = s.select<Note>().where(col(&Note::id) == id).detached().first();
    ASSERT_TRUE(detached);
    EXPECT_NE(detached, n);
    detached->title = "detached";
    s.commit();
    EXPECT_EQ(**stored()->title, "copy");

    // After the session is gone the object is free: changing it touches nothing (and nothing freed).
    {
        Session gone(this->engine());
        auto held = gone.get<Note>(id);
        gone.close();
        held->title = "after close";
        Session gone2(this->engine());
        // `n` now points to an object whose session is destroyed at the end of this block. The
        // change after it thus tests a destroyed session, while `held` tests one that was closed
        // but still exists.
        n = gone2.get<Note>(id);
    }
    n->title = "after the session";
    EXPECT_EQ(**stored()->title, "copy");
}

TYPED_TEST_P(DbSuite, BulkLoadsWithoutReadingBackKeepEveryValue) {
    // Tabs, line breaks and backslashes have a meaning in PostgreSQL's COPY text format, where \N
    // stands for null. Here they must all come back as ordinary characters.
    const std::string awkward = "tab\there\nnew line\\N back\\slash\r\n'quote' \"dq\" 名";
    const DateTime when = *DateTime::parse("2026-12-17T10:20:30.5");
    std::vector<Note> notes(2100);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        notes[i].title = this->label('t', static_cast<int>(i));
        notes[i].rank = static_cast<std::int32_t>(i);
        // Every second body is null, so a null and a text containing \N must stay distinct.
        notes[i].body = i % 2 == 0 ? std::optional<std::string>(awkward) : std::nullopt;
        notes[i].doc = Json{{"k", awkward}, {"n", i}};
        notes[i].done = i % 3 == 0;
        notes[i].mood = Mood::busy;
        notes[i].created = when;
    }
    Session s(this->engine());
    // Without reading back, the objects get neither ids nor insert defaults; in exchange the rows
    // need not be matched to them.
    s.insert_all(notes, Session::ReadBack::none);
    EXPECT_FALSE(notes[0].id->has_value()) << "nothing read back";
    s.commit();

    Session check(this->engine());
    // The ids are unknown, so the rank, which equals the index, is what pairs rows[i] with
    // notes[i].
    auto rows = check.select<Note>().order_by(asc(&Note::rank)).all();
    ASSERT_EQ(rows.size(), notes.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Note& n = *rows[i];
        ASSERT_EQ(**n.title, **notes[i].title);
        EXPECT_EQ(*n.body, *notes[i].body) << i;
        EXPECT_EQ(plain(*n.doc), plain(*notes[i].doc)) << i;
        EXPECT_EQ(*n.done, i % 3 == 0);
        EXPECT_EQ(**n.owner, 1) << "insert default";
        EXPECT_EQ(**n.created, when);
        EXPECT_EQ(**n.mood, Mood::busy);
    }

    // A refused row fails the whole load and its transaction.
    std::vector<Note> broken(10);
    for (std::size_t i = 0; i < broken.size(); ++i)
        broken[i].title = i == 7 ? std::string(17, 'x') : "fine";
    EXPECT_THROW(s.insert_all(broken, Session::ReadBack::none), IntegrityError);
    EXPECT_FALSE(s.in_transaction());
    EXPECT_EQ(Session(this->engine()).select<Note>().count(), 2100);
}

// Read-modify-write of one row by several threads, each in one transaction with the row locked: no
// increment is lost, and a locked read gives a held object the row's latest values.
TYPED_TEST_P(DbSuite, LockedReadsSerialiseReadModifyWrite) {
    std::int64_t id = 0;
    {
        Session s(this->engine());
        id = **this->insert_note(s, "counter", 0)->id;
        s.commit();
    }
    Session holder(this->engine());
    // Loaded before the rename, so this object holds the old title "counter" when the locked read
    // begins.
    auto held = holder.get<Note>(id);
    {
        Session other(this->engine());
        auto note = other.get<Note>(id);
        note->title = "renamed";
        other.commit();
    }
    in_transaction(holder, [&] {
        // The locked read must update the object already held and not return it unchanged, or a
        // read-modify-write would start from old values.
        auto locked = holder.select<Note>().where(col(&Note::id) == id).for_update().first();
        EXPECT_EQ(locked, held);
        EXPECT_EQ(**held->title, "renamed");
    });

    constexpr int kThreads = 6;
    constexpr int kRounds = 10;
    EXPECT_EQ(on_threads(kThreads, kRounds,
                         [&](int, int) {
                             Session s(this->engine());
                             in_transaction(s, [&] {
                                 auto note =
                                     s.select<Note>().where(col(&Note::id) == id).for_update().first();
                                 // Offers other threads a turn between the read and the write,
                                 // where an update would be lost if the row were not locked.
                                 std::this_thread::yield();
                                 note->rank = **note->rank + 1;
                                 s.flush();  // the object goes with this block, before the commit
                             });
                         }),
              0);
    // Six threads with ten rounds each add 60 to a rank that started at 0; a lost increment would
    // leave it lower.
    EXPECT_EQ(**Session(this->engine()).get<Note>(id)->rank, kThreads * kRounds);

    // A failure inside rolls everything back.
    Session s(this->engine());
    // The exception passes through in_transaction with its own type after the rollback, and is not
    // turned into a database error.
    EXPECT_THROW(in_transaction(s,
                                [&] {
                                    auto note = s.get<Note>(id);
                                    note->title = "lost";
                                    // Sends the title to the database first, so a write that was
                                    // really made is rolled back.
                                    s.flush();
                                    throw std::runtime_error("boom");
                                }),
                 std::runtime_error);
    EXPECT_FALSE(s.in_transaction());
    EXPECT_EQ(**Session(this->engine()).get<Note>(id)->title, "renamed");
}

// A text is stored whole or not at all: SQLite keeps a NUL; PostgreSQL cannot hold one, and a driver passing
// C strings would cut the text there, so the statement is refused before it runs, by every way of writing.
TYPED_TEST_P(DbSuite, TextsAreStoredWholeOrRefusedNeverCut) {
    // The length is given because a string built from the literal alone would end at the NUL and
    // hold only "a".
    const std::string text("a\0b", 3);
    const bool keeps_nul = this->engine().backend() == Backend::sqlite;
    // Runs one way of writing in its own session, so a refusal cannot affect the next. Success is
    // right only where a NUL can be kept, and a DatabaseError only where it cannot.
    auto write = [&](const std::function<void(Session&)>& how) {
        Session s(this->engine());
        try {
            how(s);
            s.commit();
            EXPECT_TRUE(keeps_nul) << "a text holding NUL was written";
        } catch (const DatabaseError& e) {
            EXPECT_FALSE(keeps_nul) << e.what();
        }
    };
    write([&](Session& s) { this->insert_note(s, text, 1); });
    write([&](Session& s) {
        s.execute("INSERT INTO note (title, done) VALUES (:t, :d)", {{"t", text}, {"d", false}});
    });
    write([&](Session& s) {
        std::vector<Note> notes(3);
        for (auto& n : notes) {
            n.title = text;
        }
        s.insert_all(notes, Session::ReadBack::none);
    });
    Session r(this->engine());
    const auto notes = r.select<Note>().all();
    // One note, one raw insert and three bulk rows make five where NUL is kept; elsewhere not even
    // a shortened text may be left.
    EXPECT_EQ(notes.size(), keeps_nul ? 5u : 0u);
    for (const auto& n : notes)
        EXPECT_EQ(n->title->value_or(""), text);
}

// Lists in conditions longer than both databases' limits on bound values (32,766 on SQLite, 65,535 on
// PostgreSQL) select, exclude and delete every row they name; texts with quotes, backslashes and commas are
// matched exactly, and a null in a list matches nothing, as written out.
TYPED_TEST_P(DbSuite, ConditionListsOfAnyLengthReachEveryRow) {
    constexpr std::int64_t kRows = 70000;
    Session s(this->engine());
    std::vector<Note> notes(kRows);
    for (std::int64_t i = 0; i < kRows; ++i) {
        notes[static_cast<std::size_t>(i)].title = this->label('t', static_cast<int>(i));
        notes[static_cast<std::size_t>(i)].rank = static_cast<std::int32_t>(i);
    }
    // Replaces the title t5 with one full of characters that are special in quoted lists; its rank
    // stays 5, which identifies it below.
    notes[5].title = R"(a"b",c\{)";
    s.insert_all(notes, Session::ReadBack::none);
    s.commit();
    // The even ranks from 0 to 69,998 make 35,000 values, and the one that names no row brings the
    // list to 35,001.
    std::vector<std::int32_t> ranks;
    for (std::int32_t i = 0; i < kRows; i += 2)
        ranks.push_back(i);
    ranks.push_back(static_cast<std::int32_t>(kRows) + 5);  // names no row
    EXPECT_EQ(s.select<Note>().where(col(&Note::rank).in(ranks)).count(), kRows / 2);
    EXPECT_EQ(s.select<Note>().where(col(&Note::rank).not_in(ranks)).count(), kRows / 2);
    std::vector<std::optional<std::string>> titles = {std::string(R"(a"b",c\{)"), std::nullopt};
    for (int i = 0; i < 1000; ++i)
        titles.push_back(this->label('t', 1000 + i));
    // Names no row as a single text. If the list were split at commas, it would turn into two
    // titles that do exist.
    titles.push_back("t1000,t1001");
    const auto found = s.select<Note>().where(col(&Note::title).in(titles)).order_by(asc(&Note::rank)).all();
    // The special title and t1000 to t1999 make 1001; the null and the text with the comma add
    // nothing.
    ASSERT_EQ(found.size(), 1001u);
    EXPECT_EQ(**found[0]->rank, 5);
    // The even ranks go, which leaves the 35,000 odd ones for the last count.
    EXPECT_EQ(s.delete_where<Note>({col(&Note::rank).in(ranks)}), kRows / 2);
    s.commit();
    EXPECT_EQ(s.select<Note>().count(), kRows / 2);
}

// A new TYPED_TEST_P must be added to this list as well; googletest reports one that is defined
// but not registered as an error.
REGISTER_TYPED_TEST_SUITE_P(DbSuite, MigrationsApplyOnceAndUpgradeAnOlderDatabase,
                            FailedStepLeavesNoTraceAndIsRetried, IdentityIsAssignedAndASuppliedOneIsRefused,
                            ConstraintsOfTheDeclarationHold, ValuesRoundTripWithInsertDefaults,
                            SelectWithConditionsListsPatternsAndOrder,
                            SessionTracksObjectsAndWritesOnlyWhatChanged,
                            UncommittedWritesStayInvisibleAndCloseRollsBack, BulkDeleteLeavesHeldObjectsAlone,
                            InsertAndUpdateBySetFields, TextQueriesBindEveryValue, ThreadScopedSessions,
                            PoolWaitsForAConnectionAndGivesUpInTime, ConcurrentWritersAllSucceed,
                            ManyInsertsShareStatementsAndEachObjectGetsItsOwnRow,
                            RowsWithGivenKeysAreMatchedByKey, EveryWayOfChangingAHeldObjectIsWritten,
                            BulkLoadsWithoutReadingBackKeepEveryValue, LockedReadsSerialiseReadModifyWrite,
                            TextsAreStoredWholeOrRefusedNeverCut, ConditionListsOfAnyLengthReachEveryRow);

}  // namespace zendra::testing::dbsuite

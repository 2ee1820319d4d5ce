// The natives' array copies under a Java exception, without a JVM: the test
// library's JNI_OnLoad runs against a stand-in VM whose environment hands
// the registered natives to the test, and whose array calls can raise an
// exception at the n-th access. A real VM cannot be made to throw from a
// copy of a well-formed array, so only this environment shows that the
// exception is cleared, the native gives -1 and no further JNI call is made
// while one is pending.
#include <gtest/gtest.h>
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

struct Array {
	std::vector<jbyte> bytes;
};

// The stand-in environment; one per process, as the VM's is per thread.
struct Env {
	JNINativeInterface_ table{};
	JNIEnv env{};
	JNIInvokeInterface_ vm_table{};
	JavaVM vm{};
	std::map<std::string, void *> natives;
	bool pending = false;
	int accesses = 0;  // array calls so far
	int throw_at = -1; // the access that raises (0 based), -1 none
	int calls_while_pending = 0;
};

Env &E()
{
	static Env e;
	return e;
}

// Every slot not set below: a call the natives must not make here.
void unexpected()
{
	std::fputs("jni_env_test: unexpected JNI call\n", stderr);
	std::abort();
}

void note_call()
{
	if (E().pending)
		E().calls_while_pending++;
}

bool access_throws()
{
	note_call();
	const bool raise = E().accesses == E().throw_at;
	E().accesses++;
	if (raise)
		E().pending = true;
	return raise;
}

jsize JNICALL get_array_length(JNIEnv *, jarray array)
{
	if (access_throws())
		return 0;
	return static_cast<jsize>(
		reinterpret_cast<Array *>(array)->bytes.size());
}

void JNICALL get_byte_array_region(JNIEnv *, jbyteArray array, jsize start,
				   jsize length, jbyte *out)
{
	if (access_throws())
		return;
	const auto &b = reinterpret_cast<Array *>(array)->bytes;
	std::memcpy(out, b.data() + start, static_cast<size_t>(length));
}

jboolean JNICALL exception_check(JNIEnv *)
{
	return E().pending ? JNI_TRUE : JNI_FALSE;
}

void JNICALL exception_clear(JNIEnv *)
{
	E().pending = false;
}

jthrowable JNICALL exception_occurred(JNIEnv *)
{
	// Any non-null reference stands for the pending exception.
	return E().pending ? reinterpret_cast<jthrowable>(&E()) : nullptr;
}

void JNICALL delete_local_ref(JNIEnv *, jobject)
{}

jclass JNICALL find_class(JNIEnv *, const char *)
{
	return reinterpret_cast<jclass>(&E());
}

jint JNICALL register_natives(JNIEnv *, jclass, const JNINativeMethod *m,
			      jint n)
{
	for (jint i = 0; i < n; ++i)
		E().natives[m[i].name] = m[i].fnPtr;
	return 0;
}

jint JNICALL get_env(JavaVM *, void **out, jint)
{
	*out = &E().env;
	return JNI_OK;
}

void install()
{
	Env &e = E();
	auto fill = [](auto &table) {
		void **slots = reinterpret_cast<void **>(&table);
		for (size_t i = 0; i < sizeof(table) / sizeof(void *); ++i)
			slots[i] = reinterpret_cast<void *>(&unexpected);
	};
	fill(e.table);
	fill(e.vm_table);
	e.table.GetArrayLength = get_array_length;
	e.table.GetByteArrayRegion = get_byte_array_region;
	e.table.ExceptionCheck = exception_check;
	e.table.ExceptionClear = exception_clear;
	e.table.ExceptionOccurred = exception_occurred;
	e.table.DeleteLocalRef = delete_local_ref;
	e.table.FindClass = find_class;
	e.table.RegisterNatives = register_natives;
	e.env.functions = &e.table;
	e.vm_table.GetEnv = get_env;
	e.vm.functions = &e.vm_table;
}

class JniEnv : public ::testing::Test {
      public:
	static void SetUpTestSuite()
	{
		install();
		ASSERT_EQ(JNI_VERSION_1_6, JNI_OnLoad(&E().vm, nullptr));
	}
	void SetUp() override
	{
		E().pending = false;
		E().accesses = 0;
		E().throw_at = -1;
		E().calls_while_pending = 0;
	}
	template <typename F>
	static F native(const char *name)
	{
		const auto it = E().natives.find(name);
		EXPECT_NE(E().natives.end(), it) << name;
		return it == E().natives.end()
			       ? nullptr
			       : reinterpret_cast<F>(it->second);
	}
};

jbyteArray arr(Array &a)
{
	return reinterpret_cast<jbyteArray>(&a);
}

// One native with arguments that pass this layer's own checks: without a
// runtime behind the handle it would still reach the runtime, which
// refuses the handle; the rows tell the two apart by the environment.
struct NativeRow {
	const char *name;
	int accesses; // array calls of a copy that raises nothing
	std::function<jint(JNIEnv *)> call;
};

Array g_login{std::vector<jbyte>(4, 'a')};
Array g_password{std::vector<jbyte>(6, 'p')};
Array g_server{std::vector<jbyte>(9, 's')};
Array g_target{std::vector<jbyte>(3, '5')};
Array g_frame{std::vector<jbyte>(4096, 0)};

using AccountSet = jint(JNICALL *)(JNIEnv *, jclass, jlong, jlong, jlong,
				   jbyteArray, jbyteArray, jbyteArray, jint,
				   jint);
using CallDial = jint(JNICALL *)(JNIEnv *, jclass, jlong, jlong, jlong,
				 jbyteArray, jint);
using CallSet = jint(JNICALL *)(JNIEnv *, jclass, jlong, jlong, jbyteArray);
using DialAccount = jint(JNICALL *)(JNIEnv *, jclass, jlong, jlong, jlong, jint,
				    jbyteArray, jint);
using SlotSet = jint(JNICALL *)(JNIEnv *, jclass, jlong, jlong, jlong, jint,
				jint, jbyteArray, jbyteArray, jbyteArray, jint,
				jint);

const NativeRow kNatives[] = {
	{"nativeRuntimeAccountSet", 6,
	 [](JNIEnv *env) {
		 return JniEnv::native<AccountSet>("nativeRuntimeAccountSet")(
			 env, nullptr, 1, 1, 0, arr(g_login), arr(g_password),
			 arr(g_server), 5060, 0);
	 }},
	{"nativeRuntimeCallDial", 2,
	 [](JNIEnv *env) {
		 return JniEnv::native<CallDial>("nativeRuntimeCallDial")(
			 env, nullptr, 1, 1, 1, arr(g_target), 0);
	 }},
	{"nativeRuntimeCallSetV2", 2,
	 [](JNIEnv *env) {
		 return JniEnv::native<CallSet>("nativeRuntimeCallSetV2")(
			 env, nullptr, 1, 1, arr(g_frame));
	 }},
	{"nativeRuntimeCallDialAccount", 2,
	 [](JNIEnv *env) {
		 return JniEnv::native<DialAccount>(
			 "nativeRuntimeCallDialAccount")(env, nullptr, 1, 1, 1,
							 2, arr(g_target), 0);
	 }},
	{"nativeRuntimeAccountSlotSet", 6,
	 [](JNIEnv *env) {
		 return JniEnv::native<SlotSet>("nativeRuntimeAccountSlotSet")(
			 env, nullptr, 1, 1, 1, 2, 0, arr(g_login),
			 arr(g_password), arr(g_server), 5060, 0);
	 }},
};

// Every array access of every row's native raises in turn: the length
// read or the copy of each of its arrays.
TEST_F(JniEnv, ExceptionDuringAnArrayCopyIsClearedAndGivesMinusOne)
{
	for (const NativeRow &row : kNatives) {
		SetUp();
		row.call(&E().env);
		ASSERT_EQ(row.accesses, E().accesses)
			<< row.name << ": copies without an exception";
		for (int at = 0; at < row.accesses; ++at) {
			SetUp();
			E().throw_at = at;
			EXPECT_EQ(-1, row.call(&E().env))
				<< row.name << " access " << at;
			EXPECT_FALSE(E().pending)
				<< row.name << " access " << at;
			EXPECT_EQ(0, E().calls_while_pending)
				<< row.name << " access " << at;
			EXPECT_EQ(at + 1, E().accesses)
				<< row.name << " access " << at
				<< ": nothing copied after the exception";
		}
	}
}

} // namespace

package main

import (
	"os"
	"path/filepath"
	"syscall"
	"testing"

	corev1 "k8s.io/api/core/v1"
)

func TestAdmitRefusesAsTheKubeletDoes(t *testing.T) {
	hostNetworkPod := func(port int32) *corev1.Pod {
		return &corev1.Pod{Spec: corev1.PodSpec{HostNetwork: true,
			Containers: []corev1.Container{{Name: "c", Ports: []corev1.ContainerPort{{ContainerPort: port}}}}}}
	}
	pinned := hostNetworkPod(9042)
	pinned.Spec.Affinity = &corev1.Affinity{NodeAffinity: &corev1.NodeAffinity{
		RequiredDuringSchedulingIgnoredDuringExecution: &corev1.NodeSelector{NodeSelectorTerms: []corev1.NodeSelectorTerm{{
			MatchExpressions: []corev1.NodeSelectorRequirement{{Key: "kubernetes.io/hostname", Operator: corev1.NodeSelectorOpIn, Values: []string{"kn-1"}}}}}}}}
	tolerant := hostNetworkPod(9042)
	tolerant.Spec.Tolerations = []corev1.Toleration{{Key: "maintenance", Operator: corev1.TolerationOpExists, Effect: corev1.TaintEffectNoExecute}}
	noExecute := []corev1.Taint{{Key: "maintenance", Value: "yes", Effect: corev1.TaintEffectNoExecute}}
	noSchedule := []corev1.Taint{{Key: "maintenance", Value: "yes", Effect: corev1.TaintEffectNoSchedule}}

	cases := []struct {
		name   string
		pod    *corev1.Pod
		labels map[string]string
		taints []corev1.Taint
		used   map[int32]string
		want   string
	}{
		{"fits", pinned, map[string]string{"kubernetes.io/hostname": "kn-1"}, nil, nil, ""},
		{"node affinity reads the labels, not the name", pinned, map[string]string{"kubernetes.io/hostname": "other"}, nil, nil, "NodeAffinity"},
		{"a NoExecute taint not tolerated", hostNetworkPod(9042), nil, noExecute, nil, "TaintToleration"},
		{"a NoExecute taint tolerated", tolerant, nil, noExecute, nil, ""},
		{"NoSchedule is the scheduler's business", hostNetworkPod(9042), nil, noSchedule, nil, ""},
		{"a host port held by another pod", hostNetworkPod(9042), nil, nil, map[int32]string{9042: "other"}, "NodePorts"},
		{"another port", hostNetworkPod(9042), nil, nil, map[int32]string{7000: "other"}, ""},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			got := ""
			if r := admit(c.pod, "kn-1", c.labels, c.taints, c.used); r != nil {
				got = r.reason
			}
			if got != c.want {
				t.Fatalf("admit: got %q, want %q", got, c.want)
			}
		})
	}
}

func TestFSGroupOnMount(t *testing.T) {
	gid := int64(os.Getgid())
	onRootMismatch := corev1.FSGroupChangeOnRootMismatch
	build := func(t *testing.T) string {
		root := t.TempDir()
		if err := os.MkdirAll(filepath.Join(root, "data", "ks"), 0o700); err != nil {
			t.Fatal(err)
		}
		if err := os.WriteFile(filepath.Join(root, "data", "ks", "a.db"), []byte("x"), 0o600); err != nil {
			t.Fatal(err)
		}
		return root
	}
	mode := func(t *testing.T, p string) os.FileMode {
		info, err := os.Lstat(p)
		if err != nil {
			t.Fatal(err)
		}
		if int64(info.Sys().(*syscall.Stat_t).Gid) != gid {
			t.Fatalf("%s: group not %d", p, gid)
		}
		return info.Mode()
	}

	t.Run("every file gets group read-write, every folder setgid", func(t *testing.T) {
		root := build(t)
		spec := &corev1.PodSpec{SecurityContext: &corev1.PodSecurityContext{FSGroup: &gid}}
		if err := applyFSGroup(spec, []mountable{{"data", root}}); err != nil {
			t.Fatal(err)
		}
		if m := mode(t, filepath.Join(root, "data", "ks", "a.db")); m.Perm() != 0o660 {
			t.Fatalf("file mode %v", m)
		}
		if m := mode(t, filepath.Join(root, "data")); m&os.ModeSetgid == 0 || m.Perm() != 0o770 {
			t.Fatalf("folder mode %v", m)
		}
	})
	t.Run("OnRootMismatch leaves a volume whose root fits", func(t *testing.T) {
		root := build(t)
		if err := os.Chmod(root, 0o770|os.ModeSetgid); err != nil {
			t.Fatal(err)
		}
		spec := &corev1.PodSpec{SecurityContext: &corev1.PodSecurityContext{FSGroup: &gid, FSGroupChangePolicy: &onRootMismatch}}
		if err := applyFSGroup(spec, []mountable{{"data", root}}); err != nil {
			t.Fatal(err)
		}
		if m := mode(t, filepath.Join(root, "data", "ks", "a.db")); m.Perm() != 0o600 {
			t.Fatalf("walked below a fitting root: file mode %v", m)
		}
	})
	t.Run("OnRootMismatch walks a root that does not fit", func(t *testing.T) {
		root := build(t)
		spec := &corev1.PodSpec{SecurityContext: &corev1.PodSecurityContext{FSGroup: &gid, FSGroupChangePolicy: &onRootMismatch}}
		if err := applyFSGroup(spec, []mountable{{"data", root}}); err != nil {
			t.Fatal(err)
		}
		if m := mode(t, filepath.Join(root, "data", "ks", "a.db")); m.Perm() != 0o660 {
			t.Fatalf("file mode %v", m)
		}
	})
}

func TestBehaviourAnnotation(t *testing.T) {
	b, err := parseBehaviour(`{"start":"fail","features":503,"startDelayMs":5}`, defaultBehaviour())
	if err != nil || b.start != "fail" || b.featuresStatus != 503 || b.startDelay.Milliseconds() != 5 {
		t.Fatalf("got %+v, %v", b, err)
	}
	for _, bad := range []string{`{"start":"later"}`, `{"features":42}`, `{"startDelayMs":-1}`, `{"other":1}`, `[]`} {
		if _, err := parseBehaviour(bad, defaultBehaviour()); err == nil {
			t.Errorf("%s: accepted", bad)
		}
	}
}

// Command nodeagent plays the kubelets of the simulated database hosts, and
// the platform's operators, for a real Kubernetes control plane. It is an
// ordinary client of the API server: each Node is registered, heartbeated and
// served under that node's own identity (system:node:<name>), so the Node
// authorizer and NodeRestriction judge it as they judge a kubelet.
//
//	nodeagent --config agent.json
//
// agent.json:
//
//	{"nodes": [{"name": "kn-1", "address": "192.0.2.1", "kubeconfig": "kn-1.kubeconfig",
//	            "labels": {"topology.kubernetes.io/zone": "rack1"}}],
//	 "operator": {"kubeconfig": "admin.kubeconfig", "readyAfterMs": 2000},
//	 "mgmtLog": "mgmt.log"}
//
// It prints "nodeagent: ready" once every Node is registered and Ready, and
// stops its pods' management APIs on SIGTERM.
package main

import (
	"context"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"os/signal"
	"syscall"
	"time"

	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/clientcmd"
)

type nodeConfig struct {
	Name       string            `json:"name"`
	Address    string            `json:"address"`
	Kubeconfig string            `json:"kubeconfig"`
	Labels     map[string]string `json:"labels"`
}

type operatorConfig struct {
	Kubeconfig   string `json:"kubeconfig"`
	ReadyAfterMs int    `json:"readyAfterMs"`
}

type config struct {
	Nodes    []nodeConfig    `json:"nodes"`
	Operator *operatorConfig `json:"operator"`
	MgmtLog  string          `json:"mgmtLog"`
}

func loadConfig(path string) (*config, error) {
	text, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	var c config
	if err := json.Unmarshal(text, &c); err != nil {
		return nil, fmt.Errorf("%s: %w", path, err)
	}
	for i, n := range c.Nodes {
		if n.Name == "" || n.Address == "" || n.Kubeconfig == "" {
			return nil, fmt.Errorf("%s: nodes[%d] needs a name, an address and a kubeconfig", path, i)
		}
	}
	return &c, nil
}

func clientFor(kubeconfig, agent string) (*kubernetes.Clientset, error) {
	cfg, err := clientcmd.BuildConfigFromFlags("", kubeconfig)
	if err != nil {
		return nil, err
	}
	cfg.UserAgent = agent
	cfg.QPS, cfg.Burst = 50, 100
	return kubernetes.NewForConfig(cfg)
}

func main() {
	path := flag.String("config", "", "the agent's configuration (JSON)")
	flag.Parse()
	if *path == "" {
		fmt.Fprintln(os.Stderr, "nodeagent: --config is required")
		os.Exit(2)
	}
	c, err := loadConfig(*path)
	if err != nil {
		fmt.Fprintln(os.Stderr, "nodeagent:", err)
		os.Exit(2)
	}
	ctx, stop := signal.NotifyContext(context.Background(), syscall.SIGTERM, syscall.SIGINT)
	defer stop()

	log := newMgmtLog(c.MgmtLog)
	var nodes []*node
	for _, nc := range c.Nodes {
		cs, err := clientFor(nc.Kubeconfig, kubeletAgent)
		if err != nil {
			fmt.Fprintf(os.Stderr, "nodeagent: node %s: %v\n", nc.Name, err)
			os.Exit(1)
		}
		n := newNode(nc, cs, log)
		if err := n.register(ctx); err != nil {
			fmt.Fprintf(os.Stderr, "nodeagent: node %s: %v\n", nc.Name, err)
			os.Exit(1)
		}
		nodes = append(nodes, n)
	}
	for _, n := range nodes {
		go n.run(ctx)
	}
	if c.Operator != nil {
		op, err := newOperator(c.Operator)
		if err != nil {
			fmt.Fprintln(os.Stderr, "nodeagent: operator:", err)
			os.Exit(1)
		}
		go op.run(ctx)
	}
	fmt.Println("nodeagent: ready")
	<-ctx.Done()
	for _, n := range nodes {
		n.shutdown()
	}
	// Let the last status writes go out before the process ends.
	time.Sleep(100 * time.Millisecond)
}

namespace lumadm {}

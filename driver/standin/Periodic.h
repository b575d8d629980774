// Stand-in for the periodic execution not built yet: the 100 ms pass does
// nothing and its time stamp is the current time.




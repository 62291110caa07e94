// The floating widget.

export const en = {
  'widget.close': 'Close widget',
  'widget.stop': 'Stop',
  'widget.record': 'Record',
  'widget.paused': 'paused',
  'widget.recording': 'recording · mic + system',
  'widget.ready': 'ready',
  'widget.latestIdeas': 'tavrel · latest ideas',
  'widget.openApp': 'open app',
  'widget.title': 'Sonvale widget',
} satisfies Record<string, string>;

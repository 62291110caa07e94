/** The Spanish table of an area: exactly the keys of its English table. */
export type Texts<T> = { readonly [K in keyof T]: string };
